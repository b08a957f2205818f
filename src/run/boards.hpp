// The board loop: the boards of a run (its one destination, or every destination of a gang run)
// taken through each step together, as a state machine over the world it is given. A step's
// copy starts for every board still in the run at once, announced once; each board's
// answer is awaited from the end of its own copy; a board that fails drops out; and the summary of
// a gang run. All it does and tells goes through the world (board_world.hpp).
#pragma once

#include "run/board_world.hpp"
#include "run/destination.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// How long hexsend sleeps between two looks at the boards it waits for: each is looked at every
// 50 ms at the most, at a cost of well under 1 % of a processor for eight boards.
inline constexpr std::chrono::milliseconds look_interval{45};

struct board_set {
    std::vector<destination> boards;
    bool gang = false; // messages name the board, and the others go on without one that fails
    unsigned wait_seconds = 0; // how long a board is awaited after each copy; 0: not at all
    unsigned retries = 0;      // how many times a board gets a chunk again that it refused
    bool interrupted = false;  // a command was interrupted (Ctrl-C), or a stop signal came: the
                               // run stopped there
    std::string_view label;    // the volume label the boards were found by; "": given by prefix
    board_files files;         // the files the boards answer with, for a destination made anew
    std::vector<std::string> other_drives; // the drives with the label that no board held while
                                           // every board was there: none is a board of the run
};

// The board is out of the run, failed at chunk `chunk` (0: before the first).
void leave_run(destination& board, std::uint64_t chunk);

// How many boards are still in the run.
std::size_t boards_in_run(const board_set& set);

// Before the first chunk: notes each board's folder (awaiting, with --wait, those not there yet),
// drops each board whose fail file is already there, and removes each staged copy and ready file
// that an earlier run left. False when the run can't go on: no board is left, or a command was
// interrupted.
bool prepare_boards(board_world& world, board_set& set);

// Sends the chunk file (chunk number `chunk`) to every board in the run whose folder is still
// there, awaits or reads what each board says of it, and removes the staged copies; sends it again,
// as often as `set.retries` allows, to the boards that refused it or whose copy failed, while the
// others wait. False when the run can't go on.
bool deliver_chunk(board_world& world, board_set& set, std::uint64_t chunk);

// Stops the run at chunk `chunk`, as a stop signal asks: the staged copies still at the boards that
// are there are removed, the run tells it was interrupted, and every board still in the run is
// out, interrupted. Returns false, as the run can't go on.
bool stop_boards(board_world& world, board_set& set, std::uint64_t chunk);

// Every board still in the run fails at chunk `chunk`, with no message: the run ends before it
// sends anything more (an image refused by its check).
void give_up_boards(board_set& set, std::uint64_t chunk);

// The run has ended at chunk `chunk`: every board still in it got the whole image when `complete`,
// and otherwise fails at that chunk. A gang run then prints its summary. True when every board got
// the whole image.
bool end_boards(board_world& world, board_set& set, std::uint64_t chunk, bool complete);
