// The boards a run goes to: made from the destinations given, or found by their volume label, each
// checked before anything is opened; and the drives that --list prints.
#pragma once

#include "cli/options.hpp"
#include "run/boards.hpp"
#include "system/exit_status.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// True when the prefix can be handed to the command interpreter (see prefix_allowed) and names
// files of the system (see can_be_name): never changed to fit.
bool destination_allowed(std::string_view prefix);

// What the prefix names where a send leaves the chunk file (see prefix_names). Links are followed.
prefix_names what_prefix_names(std::string_view prefix);

// True when the prefix names an existing folder without ending in a separator.
bool names_folder_without_separator(std::string_view prefix);

// Where a send leaves the chunk file when the prefix is a folder without its separator.
std::string copy_inside_folder(std::string_view prefix);

// The destination for a prefix as it names a file or folder now, with the files its board answers
// with (see destination_at).
destination make_destination(std::string_view prefix, const board_files& files = {});

// True when the staged copy, or where a send leaves the chunk file, would be the chunk file itself:
// the destination is the working folder, however it is named.
bool is_working_folder(const destination& to);

// True when both destinations' staged copies are the same file, however they are named, or the
// copies land in one folder (by their identities, where they are known): one board by two mount
// points.
bool same_place(const destination& a, const destination& b);

// What the admission of a prefix, done once before the loop, says of it: a destination the run
// may take (made into `made`), one the interpreter can't be given or whose copy would overwrite a
// file there (or write into a device), or the working folder.
enum class admission { admitted, invalid, working_folder };
admission admit_destination(std::string_view prefix, const board_files& files, destination& made);

// The admission of a drive found by its label, when the loop follows a board elsewhere (see
// board_admission): true when it is admitted.
bool admitted_elsewhere(std::string_view prefix, const board_files& files, destination& made);

// The boards of batch `batch` (from 1), into `boards`: those given by their prefixes, or those
// found by their label anew. A destination the interpreter can't be given, the working folder, or
// one given twice ends the run (status 2); so does, without --wait, one whose folder is not there
// (status 1), which in a gang, and in a batch after the first, is out from the start instead
// while the others go on (the batch goes on without a board). With a label: exactly one board
// without --gang (with --wait, one plugged in within its seconds), every one there with it. The
// message and status of a run that ends there, or nothing.
early_end boards_of_batch(const run_options& options, std::uint64_t batch, board_set& boards);

// The sockets of a station into `sockets` (its boards, as a board set of its options): each
// destination given, checked as a run's are, but awaited however long it is not there; none with
// a label. The message and status of a station that ends there, or nothing.
early_end sockets_of_station(const run_options& options, board_set& sockets);

// Prints the drives that can be boards (those with the label `label`, when it is not empty), one
// line each; status 1, with its message, when there is none.
exit_status list_boards(std::string_view label);

// True when the source `name` is one of the files a run writes over or deletes, under another name
// or through a link: the chunk file, which the first chunk would empty before a record is read, or
// a staged copy, which the run deletes at a destination.
bool is_overwritten_by_run(const char* name, const board_set& boards);

// A prefix that names a folder without its separator leaves a staged copy inside the folder at
// every run, while the remove line names the file beside it: a warning on standard error.
void warn_of_folder_without_separator(std::string_view prefix);

// Without --gang the operands after the destination are ignored: each is named on standard error,
// with a word of --gang for one that names a folder (a board given beside the first).
void warn_of_ignored_arguments(const std::vector<std::string_view>& ignored);
