// The boards a run goes to: made from the destinations given, or found by their volume label, each
// checked before anything is opened; and the drives that --list prints.
#pragma once

#include "boards.hpp"
#include "exit_status.hpp"
#include "options.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

// The boards of batch `batch` (from 1), into `boards`: those given by their prefixes, or those
// found by their label anew. A destination the interpreter can't be given, the working folder, or
// one given twice ends the run (status 2); so does, without --wait, one whose folder is not there
// (status 1), which in a gang, and in a batch after the first, is out from the start instead
// while the others go on (the batch goes on without a board). With a label: exactly one board
// without --gang (with --wait, one plugged in within its seconds), every one there with it. The
// message and status of a run that ends there, or nothing.
ends_with boards_of_batch(const run_options& options, std::uint64_t batch, board_set& boards);

// Prints the drives that can be boards (those with the label `label`, when it is not empty), one
// line each; status 1, with its message, when there is none.
exit_status list_boards(std::string_view label);

// True when the source `name` is one of the files a run writes over or deletes, under another name
// or through a link: the chunk file, which the first chunk would empty before a record is read, or
// a staged copy, which the run deletes at a destination.
bool is_overwritten_by_run(const char* name, const board_set& to);

// A prefix that names a folder without its separator leaves a staged copy inside the folder at
// every run, while the remove line names the file beside it: a warning on standard error.
void warn_of_folder_without_separator(std::string_view prefix);

// Without --gang the operands after the destination are ignored: each is named on standard error,
// with a word of --gang for one that names a folder (a board given beside the first).
void warn_of_ignored_arguments(const std::vector<std::string_view>& ignored);
