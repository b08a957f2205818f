// The batches of a session: one run after the other, each over the boards made for it, until one
// may not be followed or the line says it is over. What a batch's boards are and how it runs is
// the caller's (hexsend's session, or the simulator).
#pragma once

#include "run/boards.hpp"
#include "system/exit_status.hpp"

#include <cstdint>

class batch_line
{
  public:
    batch_line() = default;
    batch_line(const batch_line&) = delete;
    batch_line& operator=(const batch_line&) = delete;
    batch_line(batch_line&&) = delete;
    batch_line& operator=(batch_line&&) = delete;
    virtual ~batch_line() = default;

    // The boards of batch `batch` (from 1), into `boards`: the status of a batch that ends before
    // its run, or nothing.
    virtual early_end boards_of(std::uint64_t batch, board_set& boards) = 0;

    // Runs batch `batch` over its boards: its status; `go_on` tells whether another may follow.
    virtual exit_status run(const board_set& boards, std::uint64_t batch, bool& go_on) = 0;

    // Between two batches: true when the next one is wanted.
    virtual bool next_wanted() = 0;
};

// Runs the batches (just one unless `batches`): the status of the session, the last of a batch
// that was not sent; `begun` false when the first batch's boards could not be made, and nothing
// was begun (the status is then theirs).
exit_status run_batches(batch_line& line, bool batches, bool& begun);
