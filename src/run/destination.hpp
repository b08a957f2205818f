// A destination of a run: its fixed facts, made once from its prefix (the staged copy, the fail and
// ready files' paths, the folder), apart from the board's state in the run, which only the loop
// changes; and the rules of a board's answer, read through the world (a leftover staged copy, the
// board's fail file, the board away and back).
#pragma once

#include "run/board_world.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Where a board stands in a run, and how it moves (every move through change_state, boards.cpp):
// - in_run -> awaiting: its copy ended, with --wait; or, with --wait, its folder is not there yet
//   before the first chunk.
// - in_run, awaiting -> retrying: it refused the chunk, or its copy failed while its folder was
//   still there, and a retry is left.
// - in_run, awaiting -> dropping: it failed in this chunk (a copy that failed, its folder gone, a
//   refusal with no retry left, no answer in time, its copy landed on the machine's own disk).
// - in_run, awaiting, retrying -> out: a path of it that is not a file, a board that came as the
//   folder of another, a board gone before its copy or its retry, a refusal it kept, the run
//   stopped or given up, its folder not there without --wait.
// - awaiting -> in_run: it answered that it took the chunk, or its folder came.
// - retrying -> in_run: its refusal removed, it gets the chunk again.
// - dropping -> out: its step is settled (its staged copy removed).
enum class board_state {
    in_run,   // it gets the next chunk
    awaiting, // its folder, or its answer to the chunk it was sent, is awaited
    retrying, // it refused this chunk, or its copy failed, and it gets the chunk again once its
              // staged copy and its fail files are removed
    dropping, // it failed in this chunk; its staged copy is still to be removed in this chunk
    out,      // it gets nothing more
};

// The names of the files a board answers with: those it writes when it refuses a file, and the
// one it makes when it took a file ("" for none).
struct board_files {
    std::vector<std::string_view> fail_files;
    std::string_view ready_file;
};

// A board's changing state in the run: its state, its looks, its flags, its deadline and its copy.
struct board_standing {
    board_state state = board_state::in_run;
    std::uint64_t failed_chunk = 0; // the chunk it failed at (0: before the first), once out
    folder_look held;               // its folder when last seen answering; absent: not yet seen
    folder_identity identity;       // the folder the copies land in, once seen
    folder_look parent;             // for a folder not there at the start: its nearest parent then
    disk_identity disk;             // the USB disk under its folder when first held
    bool serial_shared = false;     // another board of the run was held with that serial number: a
                                    // serial number that tells no board apart
    bool back_looked = false;       // since it was last seen away, its disk was looked at again
    bool was_mount_point = false;   // the folder was a mount point when first seen
    bool seen_away = false;         // since the copy awaited, the board was seen away
    bool kept_refusal = false;      // a fail file it kept from a chunk sent again: it answers only
                                    // once seen away
    unsigned retries = 0;           // how many times a chunk was sent to it again, in all
    bool interrupted = false;       // it was in the run when the run was stopped (Ctrl-C, a signal)
    // While a step sends it the chunk: its copy, and once that ended (with --wait) until when its
    // answer is awaited.
    command_id copy = 0;
    bool copying = false;
    board_world::clock::time_point deadline;
};

// One destination of a run: its prefix and what is made of it once, and the board's state.
struct destination {
    std::string prefix;
    std::string found_at;    // the prefix the run found it at, which names it at the end
    std::string staged_copy; // the prefix followed by the chunk file's name
    std::vector<std::string> fail_paths; // the prefix followed by each fail file's name
    std::string ready_path;              // the prefix followed by the ready file's name; "": none
    std::string folder;                  // the folder the prefix names its files in
    board_standing standing;             // how it fares in the run
};

// What a prefix names where a send leaves the chunk file: a prefix that ends with a separator
// names a folder's files; one that does not names the file the copy makes (nothing there yet: it
// could only leave a file of that name, never the staged copy), a folder (the copy lands inside
// it, while the remove line names the file beside it), or something else that the copy would
// overwrite (a file, a device). Links are followed.
enum class prefix_names { folder_files, nothing, folder, other };

// The destination for a prefix that names `named`, with the files its board answers with. A prefix
// without its separator that names nothing there is held to as a folder not there: it can only be
// the board's folder, to come.
destination destination_at(std::string_view prefix, prefix_names named, const board_files& files);

// Notes the destination's folder as the run starts: its file system, whether it is a mount point
// and the USB disk under it, or, when it is not there, the file system of its nearest parent that
// is there.
void hold_folder(board_world& world, destination& to);

// True when the folder is still there, on the file system the run holds to and, when the run first
// saw it on a disk, on that same disk; always true for a folder that was never seen.
bool folder_still_there(board_world& world, const destination& to);

// True when a look finds the board there: its folder listed, a mount point again if it was one,
// and on a disk that is attached if the run first saw it on a disk. A dead mount, which a disk
// that left leaves behind until it is unmounted, is not there however alive it looks.
bool board_is_there(const destination& to, const folder_look& look);

// True when a look finds the folder on the file system `held`, and on its disk: the same one, not
// one attached since (a disk that came back under the same device number has a new diskseq).
bool same_disk(const folder_look& held, const folder_look& look);

// What a board says after a look: nothing yet, that it is there (a folder that was not there at
// the start), that it took the chunk, that it refused it (a fail file), that a fail file's path
// is not a file, that the copy landed on the machine's own disk (the board away, its mount
// point's folder bare and holding a staged copy), or that the board back after it was seen away is
// another board (see replaced_disk).
enum class board_answer { none, there, took, refused, not_a_file, landed_beside, replaced };

// True when the disk seen back at a board's folder is not the one the board was first held with:
// both serial numbers known, the first not shared with another board of the run, and different.
bool replaced_disk(const board_standing& held, const disk_identity& back);

// What a fail file, or the lack of one, says: its kind, its path and, for a regular file, the line
// to show.
struct board_report {
    file_kind kind = file_kind::absent;
    std::string path;
    std::string line;
};

// Looks once, without waiting, for the answer of a board that is awaited: a folder not there at
// the start is there once it is on another file system than its parent was; otherwise the board
// answers only while it is there (see board_is_there). A fail file or the ready file counts as soon
// as it is seen (unless the board kept a refusal: then only once it was seen away); the staged
// copy's absence only once the board was seen away since the copy (gone, or back on another file
// system or disk). An answer counts only when the folder is the same file
// system and disk before and after the look, which the run then holds to. Once for each time the
// board is back after it was seen away, before any answer, the disk under its folder is looked at:
// when it is another (see replaced_disk), the answer is `replaced`, whatever its files say.
// `report` tells of a fail file found, or, for `replaced`, of the other disk's serial number (its
// line).
board_answer look_for_answer(board_world& world, destination& to, board_report& report);

// The destination prefix followed by the chunk file's name: nothing is put between them.
std::string staged_copy_path(std::string_view prefix);

// What is at a path of the destination (the staged copy's, the ready file's), looked at without
// waiting.
file_kind file_kind_at(board_world& world, const std::string& path);

// The first fail file of the board that is there (absent when none is). For a regular file, `line`
// is its first line, at most 200 characters, each control character shown as '?'; or the file's
// name, when it is the chunk file renamed (its first line is the chunk's first record).
board_report board_failure(board_world& world, const destination& to);
