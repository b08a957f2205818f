// The production line: the batches' tallies, their prompt and the log's rows.
#include "production.hpp"

#include "output.hpp"

#include <cstdio>
#include <cstring>

// Turns a finished run's board states into log rows and running totals, and asks on the terminal
// whether another batch follows. The rows and the batch count both read the board set as the run
// left it, so they are made before its states change. The caller owns the tally, which carries the
// sums from batch to batch until the total is printed.
std::vector<log_row> rows_of_run(const board_set& set, const run_record& run)
{
    const std::string date = utc_timestamp(run.ended);
    std::vector<log_row> rows;
    rows.reserve(set.boards.size());
    for (const destination& to : set.boards) {
        const bool ok = to.state == board_state::in_run;
        // Chunks count from 1, so a board that failed at chunk 3 took 2; testing for 0 keeps the
        // unsigned subtraction from wrapping.
        const std::uint64_t taken =
            ok ? run.chunks : (to.failed_chunk > 0 ? to.failed_chunk - 1 : 0);
        rows.push_back({date, run.batch, to.found_at, ok, to.failed_chunk, taken, to.retries,
                        run.seconds, run.source, run.sha256});
    }
    return rows;
}

void count_batch(const board_set& set, std::uint64_t batch, line_tally& tally)
{
    const std::size_t programmed = boards_in_run(set);
    print("Lot %llu : %zu cartes sur %zu programmees\n", static_cast<unsigned long long>(batch),
          programmed, set.boards.size());
    ++tally.batches;
    tally.boards += set.boards.size();
    tally.programmed += programmed;
}

void print_total(const line_tally& tally)
{
    print("Total : %llu cartes sur %llu programmees en %llu lots\n",
          static_cast<unsigned long long>(tally.programmed),
          static_cast<unsigned long long>(tally.boards),
          static_cast<unsigned long long>(tally.batches));
}

bool next_batch_wanted()
{
    std::fflush(stdout);
    for (;;) {
        print_error("%s", "Lot suivant : Entree ; fin : q puis Entree\n");
        char line[256];
        if (std::fgets(line, sizeof line, stdin) == nullptr)
            return false;
        line[std::strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0')
            return true;
        if (std::strcmp(line, "q") == 0)
            return false;
    }
}
