// The drives that can be boards: the FAT-family volumes of a USB or removable disk, with their
// volume labels, found by the system (posix/volumes.cpp, windows/volumes.cpp), and their lines.
#pragma once

#include "system/world_values.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What finding the volumes asks of the system, made once and kept for every look: on Linux,
// libudev's context (which reads udev's rules and settings as it is made); nothing elsewhere.
struct volume_records;
void close_volume_records(volume_records* records);
using volume_finder = std::unique_ptr<volume_records, void (*)(volume_records*)>;
volume_finder open_volume_finder();

// The volumes mounted now that can be boards, sorted by prefix: the FAT-family file systems of a
// disk that is removable or on USB. On Linux, the mounts of the disk's whole file system (no bind
// mount of a folder in it), their labels from udev's record of the disk (none without udev); on
// Windows, the removable drives that are ready; on macOS, the volumes under /Volumes.
std::vector<volume> board_volumes(const volume_finder& finder);

// The volumes sorted by prefix, in byte order.
std::vector<volume> sorted_by_prefix(std::vector<volume> volumes);

// The volumes, in their order, whose label is `label`, upper and lower case alike (ASCII letters
// only: other bytes must be the same). An empty label names no volume.
std::vector<volume> volumes_labelled(const std::vector<volume>& all, std::string_view label);

// True when the labels are the same but for the case of their ASCII letters.
bool same_label(std::string_view a, std::string_view b);

// The volume's line, without a line end: prefix, label, type, size and free bytes, the serial
// number of its USB disk and its port ("" where unknown), separated by tabs, with each control
// character of a name shown as '?' so that one volume is always one line of seven fields.
std::string volume_line(const volume& v);

// True when the file system type, in any case, is of the FAT family: vfat, msdos, exfat, fat
// (Linux, macOS), FAT, FAT12, FAT16, FAT32, exFAT (Windows).
bool fat_family(std::string_view type);

// A line of /proc/self/mountinfo: the device's numbers, the folder of the file system that is
// mounted (its root, "/" for the whole), the mount point, the type and the source, with their
// escapes undone.
struct mount_entry {
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;
    std::string mount_point;
    std::string type;
    std::string source;
};

// The fields of one line of /proc/self/mountinfo ("36 25 8:17 / /media/me/DFU rw shared:9 - vfat
// /dev/sdb1 rw"); nothing for a line that is not one.
std::optional<mount_entry> parse_mountinfo_line(std::string_view line);

// A field of /proc/self/mountinfo with its octal escapes undone: the kernel writes a blank as
// \040, a tab as \011, a line feed as \012 and a backslash as \134. Anything else stays as it is.
std::string unescape_mount_field(std::string_view field);

// True when the mount can be a board's, as far as its line tells: a FAT-family file system,
// mounted whole.
bool whole_fat_mount(const mount_entry& mount);

// A value of udev's with its \xNN escapes undone (ID_FS_LABEL_ENC writes a blank as \x20, a
// backslash as \x5c); a backslash that starts no such escape stays as it is.
std::string decode_udev_escapes(std::string_view text);

#ifdef __linux__
// True when the block device whose sysfs entry is `block_entry` (/sys/dev/block/MAJ:MIN) is on a
// disk that is removable, or on USB: the disk (a partition's parent disk) has `removable` 1, or
// its path in sysfs goes through a USB bus (a usbN node). False when there is no such entry.
bool removable_or_usb(const std::string& block_entry);

// The USB disk under the block device MAJ:MIN (see disk_identity), read from the sysfs at
// `root`/sys and from udev's database at `root`/run/udev ("" for the system's own root, a folder of
// its own for a test): nothing is known of a device that is no disk's, or whose disk is not on USB
// (a partition's disk is its parent). The serial number is udev's ID_SERIAL_SHORT of the disk where
// udev recorded the disk, else the USB device's own `serial` attribute in the form udev gives it
// (see udev_serial_form); the port is udev's ID_PATH of the disk, else the USB device's name in
// sysfs (BUS-PORT[.PORT]..., such as 1-1.2: the bus and the chain of hub ports it is plugged
// into). A few small files are read, and no call of libudev is made.
disk_identity usb_disk_identity(const std::string& root, unsigned major, unsigned minor);
#endif

#ifdef _WIN32
// The USB disk behind the drive of the letter (A to Z, either case): the serial number that the
// disk's storage descriptor gives (IOCTL_STORAGE_QUERY_PROPERTY on \\.\X:, its blanks at the ends
// left out) and the drive's letter and colon ("E:") as its port. Nothing for a drive whose disk is
// not on USB or can't be asked (Wine's drives, linked to folders, tell none).
disk_identity usb_drive_identity(wchar_t letter);
#endif

// A USB device's serial number as udev gives it in ID_SERIAL_SHORT: the blanks at its ends left
// out, each other run of blanks made one '_', and each ASCII byte but a letter, a digit and one of
// #+-.:=@_ made '_' (bytes beyond ASCII are kept).
std::string udev_serial_form(std::string_view serial);
