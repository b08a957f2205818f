// The values the world hands the run over, and the chunking hands the world: a file's kind, a look
// at a folder, a folder's identity, a command line's status, a volume, how a chunk ended. Values
// only: no call of the system is declared here.
#pragma once

#include <cstdint>
#include <string>

// What a path names, as far as reading it goes: nothing that can be opened for reading, a regular
// file, or something else (a folder, a FIFO, a device).
enum class file_kind { absent, regular, other };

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

// The USB disk under a folder, where the system tells it ("" where unknown): the disk's own serial
// number, which tells one board from another of the same model plugged into the same socket, and
// the port it is plugged into, which stays the same for the board that comes back at another
// mount point.
struct disk_identity {
    std::string serial;
    std::string port;
    bool operator==(const disk_identity&) const = default;
};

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

// How a command line ended: it succeeded, it failed, or the user interrupted it (Ctrl-C).
enum class command_status { success, failure, interrupted };

// A volume that can be a board.
struct volume {
    std::string prefix; // its root as a destination: the mount point and '/' (on Windows, "E:\")
    std::string label;  // its volume label; "" when it has none, or none can be read
    std::string type;   // its file system as the system names it: vfat, msdos, exfat; FAT32...
    std::uint64_t size = 0; // in bytes
    std::uint64_t free = 0; // the bytes hexsend may still write there
    disk_identity disk;     // the USB disk it is on, where the system tells it
};

// How a chunk ended: after the end record, at the record limit, at the end of the source, with
// a chunk file that could not be created or written, or inside a record longer than the stream's
// longest_record (the rest of it unread).
enum class chunk_result {
    end_record,
    record_limit,
    source_exhausted,
    write_failed,
    record_too_long
};
