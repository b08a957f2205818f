// What a run made of its boards, as the production log tells it: a row for each board.
#pragma once

#include "run/boards.hpp"
#include "run/log_row.hpp"

#include <cstdint>
#include <string>
#include <vector>

// What one run (one batch) was, as its rows of the log tell it.
struct run_record {
    std::uint64_t batch = 1;
    std::uint64_t chunks = 0; // the chunks of the image: a board that got them all took as many
    double seconds = 0;       // the run's wall time
    std::string source;       // the source as given
    std::string sha256;       // its digest; "" when it was not read whole
    std::string date;         // when it ended, as the log writes it (utc_timestamp)
};

// A row for each board of the run, in the order given.
std::vector<log_row> rows_of_run(const board_set& set, const run_record& run);
