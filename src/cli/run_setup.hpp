// What a run opens and checks before it sends anything, and its rows of the log once it ended:
// the same for every batch of a session and for a station.
#pragma once

#include "cli/options.hpp"
#include "cli/production.hpp"
#include "image/source_file.hpp"
#include "run/boards.hpp"
#include "system/chunk_lock.hpp"
#include "system/exit_status.hpp"
#include "system/log_file.hpp"
#include "world/progress.hpp"
#include "world/system_world.hpp"

#include <cstdint>
#include <string>

// A run under way (one batch, with --batch): the source, the boards it goes to, the progress line,
// and the chunk being sent, from 1 (0 before the first).
struct run {
    source_file source;
    board_set boards;
    progress_display progress;
    std::uint64_t chunk = 0;
    serial_run serial; // with --serial: where each board's number goes, and the numbers taken
};

// What outlives each run of a session: the lock that makes the chunk file this session's own, the
// log, the source's digest in the first batch, the tally of the batches and the prompt's input.
struct session {
    chunk_lock lock;
    appending_file log;
    std::string first_digest;
    line_tally tally;
    prompt_input answers;
    bool chunk_written = false; // a run wrote the chunk file: it stays, holding the last chunk
};

// True when the progress line is drawn, as `choice` and standard error say.
bool progress_wanted(progress_choice choice);

// The checks before anything is sent, in their order: the serial number's records, --check (the
// image whole first when `batch` is the first), the log's header (`log_refused` when that refuses
// the run). The first refusal, or nothing.
early_end refusal_before_sending(run& current, const run_options& options, std::uint64_t batch,
                                 std::uint64_t& chunks, bool& log_refused);

// A stop signal came before anything was sent: the run stops as it would at its first step, its
// boards interrupted, and a gang run prints its summary.
exit_status stop_before_sending(run& current, bool verbose);

// Opens the source; in the first batch, also makes the chunk file the session's own and opens the
// log, and in the others checks that the source is still the first batch's.
early_end open_run(run& current, session& kept, const run_options& options, std::uint64_t batch);

// Writes the run's rows to the log, when there is one; false, with its message, when that fails.
bool log_run(const run& current, session& kept, const run_options& options, std::uint64_t batch,
             double seconds, const std::string& digest);
