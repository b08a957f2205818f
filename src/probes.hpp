// What is at a path, looked at without waiting for anything: a file's kind, a folder and the disk
// under it, a file's identity.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// What a path names, as far as reading it goes: nothing that can be opened for reading, a regular
// file, or something else (a folder, a FIFO, a device).
enum class file_kind { absent, regular, other };

// Looks at the path without waiting for anything (a FIFO is never opened) and, when it names a
// regular file that can be read, opens it for reading in binary mode: `file` is then set, and the
// caller closes it.
file_kind open_if_regular(const std::string& path, std::FILE*& file);

// True only when nothing is at the path and the system says so ("no such file"): a path that can't
// be looked at for another reason (an I/O error, a drive that is not ready) is not missing.
bool is_missing(const std::string& path);

// A folder as a look finds it, without reading its files: not there, there but failing (an I/O
// error, a drive not ready, a folder that can't be listed), or there and listed, on the file system
// `device`, a mount point or not. On POSIX systems the device is st_dev, and a mount point is a
// folder on another device than its parent's, or its own parent; on Windows the device is the
// volume's serial number with the folder's reparse-point attribute, and a mount point is a folder
// that carries that attribute (a volume mounted on it). On Linux a look also tells the disk under
// the file system, for a device that is a disk's: its /sys/dev/block/MAJ:MIN entry is there (gone
// the moment the disk leaves, while its mount may stay, dead, until it is unmounted), and that
// disk's diskseq, which the kernel makes new for each disk it attaches, even one that takes the
// same name and device number again (0 where the kernel has none).
enum class folder_state { absent, failing, there };
struct folder_look {
    folder_state state = folder_state::absent;
    std::uint64_t device = 0;
    bool mount_point = false;
    bool on_disk = false;
    std::uint64_t disk_sequence = 0;
};
//
// A look reads a disk's diskseq only once for each disk entry it finds in sysfs (the disk's
// device and the entry's inode), where it is given where to remember them: a disk attached again
// gets a new entry, as it gets a new diskseq.
struct disk_sequences {
    struct known_disk {
        std::uint64_t device = 0;
        std::uint64_t entry = 0;
        std::uint64_t sequence = 0;
    };
    std::vector<known_disk> known;
};
folder_look look_at_folder(const std::string& folder, disk_sequences* remembered = nullptr);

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

// What makes a folder the one it is, whatever names it and through whichever mount point it is
// reached: on POSIX systems its device and inode; on Windows its volume's GUID path (for a drive
// that has none, a subst or network drive, the folder's final path) and its file ID. Never the
// volume's serial number alone: boards of one model often share it (their firmware makes the same
// file system). `there` false when the folder can't be looked at.
struct folder_identity {
    bool there = false;
    std::string volume;
    std::uint64_t index = 0;
    bool operator==(const folder_identity&) const = default;
};

folder_identity identity_of_folder(const std::string& folder);
