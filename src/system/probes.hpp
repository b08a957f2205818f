// What is at a path, looked at without waiting for anything: a file's kind, a folder and the disk
// under it, a file's identity.
#pragma once

#include "system/world_values.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// (The kinds, looks and identities are values of world_values.hpp.)

// Looks at the path without waiting for anything (a FIFO is never opened) and, when it names a
// regular file that can be read, opens it for reading in binary mode: `file` is then set, and the
// caller closes it.
file_kind open_if_regular(const std::string& path, std::FILE*& file);

// True only when nothing is at the path and the system says so ("no such file"): a path that can't
// be looked at for another reason (an I/O error, a drive that is not ready) is not missing.
bool is_missing(const std::string& path);

// A look at a folder (see folder_look) reads a disk's diskseq only once for each disk entry it
// finds in sysfs (the disk's device and the entry's inode), where it is given where to remember
// them: a disk attached again gets a new entry, as it gets a new diskseq.
struct disk_sequences {
    struct known_disk {
        std::uint64_t device = 0;
        std::uint64_t entry = 0;
        std::uint64_t sequence = 0;
    };
    std::vector<known_disk> known;
};
folder_look look_at_folder(const std::string& folder, disk_sequences* remembered = nullptr);

// True when the look at the folder finds a file system mounted there: a mount point (on POSIX
// systems, a folder on another device than its parent's); on Windows also the root of a drive
// letter that is a volume of its own (not a folder that Wine links a letter to, which only its
// reparse-point attribute marks as mounted).
bool file_system_at(const std::string& folder, const folder_look& look);

// What makes a file the one it is, whatever names it: its device and inode (on Windows, its
// volume's serial number and its file index); `there` false when nothing can be looked at there.
struct file_identity {
    bool there = false;
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool operator==(const file_identity&) const = default;
};

// The identity of the file or folder at `path`, looked at without opening a FIFO or a device.
file_identity identity_of(const std::string& path);

// The folder's identity (see folder_identity).
folder_identity identity_of_folder(const std::string& folder);

// The USB disk under the folder (see disk_identity), read at each call: on Linux that of the
// folder's device (see usb_disk_identity); on Windows that of the folder's drive (see
// usb_drive_identity); nothing elsewhere, nor for a folder that can't be looked at.
disk_identity disk_under(const std::string& folder);
