// Destination commands: the staged copy that a send leaves at the destination, and the command
// lines that send the chunk file there and remove the staged copy, each announced on standard
// output.
#pragma once

#include "shell.hpp"

#include <string>
#include <string_view>

// The destination prefix followed by the chunk file's name: nothing is put between them.
std::string staged_copy_path(std::string_view prefix);

// True when the staged copy can be opened for reading.
bool staged_copy_exists(std::string_view prefix);

// Announces and runs the command line that copies the chunk file to the destination.
command_status send_chunk(std::string_view prefix);

// Announces and runs the command line that deletes the staged copy.
command_status remove_staged_copy(std::string_view prefix);
