// The production line around the runs: one batch of boards after the other, the tally of each
// batch and of them all, the prompt between two batches, and each board's row of the log.
#pragma once

#include "cli/run_log.hpp"
#include "run/boards.hpp"
#include "run/run_rows.hpp"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// What the batches so far came to.
struct line_tally {
    std::uint64_t batches = 0;
    std::uint64_t boards = 0;
    std::uint64_t programmed = 0;
};

// Counts the run's boards into the tally and prints the batch's line, "Lot B : K cartes sur M
// programmees" (see boards_programmed).
void count_batch(const board_set& set, std::uint64_t batch, line_tally& tally);

// Prints the line of every batch, "Total : K cartes sur M programmees en B lots" ("en 1 lot").
void print_total(const line_tally& tally);

// What standard input gave the prompt beyond the line it answered: the rest of the last read.
struct prompt_input {
    std::string pending;
};

// Asks on standard error for the next batch, once standard output is flushed, and reads the answer
// from standard input, a line of any length: true for an empty line; false for q (or Q) or the end
// of the input, or once a stop signal came (then `Transfert interrompu`). Any other line is told it
// was not understood, and asked again.
bool next_batch_wanted(prompt_input& input);
