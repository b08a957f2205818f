// Destination commands: the staged copy that a send leaves at a destination, the command lines that
// send the chunk file there and remove the staged copy, and what a run looks at there (a leftover
// staged copy, the board's fail file), all decided once for each destination.
#pragma once

#include "shell.hpp"
#include "system.hpp"

#include <cstdint>
#include <string>
#include <string_view>

// Where a destination stands in a run.
enum class board_state {
    in_run,   // it gets the next chunk
    dropping, // it failed in this chunk; its staged copy is still to be removed in this chunk
    out,      // it gets nothing more
};

// One destination of a run: its prefix, what is made of it once, and how it fares.
struct destination {
    std::string_view prefix;
    std::string staged_copy; // the prefix followed by the chunk file's name
    std::string fail_path;   // the prefix followed by the fail file's name; empty: none
    std::string send_line;
    std::string remove_line;
    board_state state = board_state::in_run;
    std::uint64_t failed_chunk = 0; // the chunk it failed at (0: before the first), once out
};

// The destination for a prefix, and `fail_file` the name of the board's fail file ("" for none).
destination make_destination(std::string_view prefix, std::string_view fail_file);

// True when the prefix can be handed to the command interpreter (see prefix_allowed).
bool destination_allowed(std::string_view prefix);

// True when the staged copy, or where a send leaves the chunk file, would be the chunk file itself:
// the destination is the working folder, however it is named.
bool is_working_folder(const destination& to);

// True when both destinations' staged copies are the same file, however they are named.
bool same_place(const destination& a, const destination& b);

// True when the prefix names an existing folder without ending in a separator: the staged copy
// then lands inside the folder while the remove line names the file beside it.
bool names_folder_without_separator(std::string_view prefix);

// Where a send leaves the chunk file when the prefix is a folder without its separator.
std::string copy_inside_folder(std::string_view prefix);

// The destination prefix followed by the chunk file's name: nothing is put between them.
std::string staged_copy_path(std::string_view prefix);

// What is at the staged copy path, looked at without waiting and without reading it.
file_kind staged_copy_kind(const destination& to);

// What is at the fail file's path (absent when `to` has none). For a regular file, `line` is its
// first line, at most 200 characters, each control character shown as '?'.
file_kind board_failure(const destination& to, std::string& line);

// The command line that copies the chunk file to the destination.
std::string send_line(std::string_view prefix);

// The command line that deletes the staged copy.
std::string remove_line(std::string_view prefix);
