// The rows of a run: what each board came to.
#include "run/run_rows.hpp"

// Copies the run's shared fields into a row for each board, and derives that board's result and
// chunk count from its standing.
std::vector<log_row> rows_of_run(const board_set& set, const run_record& run)
{
    std::vector<log_row> rows;
    rows.reserve(set.boards.size());
    for (const destination& to : set.boards) {
        const bool ok = to.standing.state == board_state::in_run;
        // A board that failed at chunk 5 took 4; a failed_chunk of 0 gives 0, as subtracting 1
        // would wrap the unsigned count.
        const std::uint64_t taken =
            ok ? run.chunks : (to.standing.failed_chunk > 0 ? to.standing.failed_chunk - 1 : 0);
        const board_result result = ok                        ? board_result::ok
                                    : to.standing.interrupted ? board_result::interrupted
                                                              : board_result::failed;
        rows.push_back({run.date, run.batch, to.found_at, result, to.standing.failed_chunk, taken,
                        to.standing.retries, run.seconds, run.source, run.sha256, false,
                        std::nullopt});
    }
    return rows;
}
