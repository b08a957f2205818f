// Destination commands: the staged copy that a send leaves at the destination, and the command
// lines that send the chunk file there and remove the staged copy, each announced on standard
// output.
#pragma once

#include "platform.hpp"

#include <string>
#include <string_view>

// Where a run sends its chunks, and how it goes about it.
struct destination {
    std::string_view prefix;
    bool verbose = false;       // each command line goes to standard error before it runs
    std::string_view fail_file; // what a board writes beside the copy it refuses; empty: none
};

// The failure the board reports, if `to` has a fail file: true when PREFIX + the fail file can be
// opened for reading; `line` is then its first line, at most 200 characters, each control
// character shown as '?'.
bool board_failure(const destination& to, std::string& line);

// True when the prefix can be handed to the command interpreter (see prefix_allowed).
bool destination_allowed(std::string_view prefix);

// True when the prefix names an existing folder without ending in a separator: the staged copy
// then lands inside the folder while the remove line names the file beside it.
bool names_folder_without_separator(std::string_view prefix);

// Where a send leaves the chunk file when the prefix is a folder without its separator.
std::string copy_inside_folder(std::string_view prefix);

// The destination prefix followed by the chunk file's name: nothing is put between them.
std::string staged_copy_path(std::string_view prefix);

// True when the staged copy can be opened for reading.
bool staged_copy_exists(std::string_view prefix);

// The command line that copies the chunk file to the destination.
std::string send_line(std::string_view prefix);

// The command line that deletes the staged copy.
std::string remove_line(std::string_view prefix);

// Announces and runs the command line that copies the chunk file to the destination.
command_status send_chunk(const destination& to);

// Announces and runs the command line that deletes the staged copy.
command_status remove_staged_copy(const destination& to);
