// A board's row of the production log, as a value: what the run made of each board, which the log
// writes as CSV (run_log.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// How a board's run ended: it got the whole image, it failed, or the run was stopped (Ctrl-C, a
// signal) while it was still in it.
enum class board_result { ok, failed, interrupted };

// What the log tells of one board in one run.
struct log_row {
    std::string date;        // when the run ended (utc_timestamp)
    std::uint64_t batch = 0; // the batch number, from 1
    std::string destination; // the board's prefix, as given
    board_result result = board_result::failed;
    std::uint64_t failed_chunk = 0; // the chunk it failed at, or was stopped at (0: before the
                                    // first), when not ok
    std::uint64_t chunks = 0;       // how many chunks the board took
    unsigned retries = 0;           // how many retries it used
    double seconds = 0;             // the run's wall time
    std::string source;             // the source's name, as given
    std::string sha256;             // the source's digest (finish_sha256)
    bool with_serial = false;       // the run wrote serial numbers: the row has a `serie` field
    std::optional<std::uint64_t> serial; // the board's number; none: it got none
};
