// board_sim: the board loop run alone over simulated boards and virtual time. `--seed S --runs N`
// draws N runs from seed S and prints a line for each that failed, then "N passed, M failed";
// `--seed S --run K --trace` replays run K, printing its events and the boards' states.
#include "oracle.hpp"
#include "plan.hpp"
#include "run/batches.hpp"
#include "run/boards.hpp"
#include "run/run_loop.hpp"
#include "run/run_rows.hpp"
#include "sim_world.hpp"
#include "station_oracle.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{

// The boards of a batch, as hexsend makes them from the options, and those whose folder is not
// there without --wait dropped as hexsend drops them in batch `batch` (from 0). False when the run
// ends there.
bool make_boards(const run_plan& plan, std::size_t batch, sim_world& world, board_set& set)
{
    set.gang = plan.gang;
    set.wait_seconds = plan.wait_seconds;
    set.retries = plan.retries;
    set.label = plan.label; // (found there by their label, as the session finds them)
    for (const std::string& name : plan.fail_files)
        set.files.fail_files.emplace_back(name);
    set.files.ready_file = plan.ready_file;
    for (std::size_t i = 0; i < plan.boards; ++i)
        set.boards.push_back(
            destination_at(board_prefix(i), prefix_names::folder_files, set.files));
    return !drop_boards_not_there(world, set, batch + 1);
}

// The run's batches as the simulator runs them: each over new boards in the world, and checked
// once it ended.
class sim_line final : public batch_line
{
  public:
    sim_line(const run_plan& plan, sim_world& world) : plan_(plan), world_(world) {}

    early_end boards_of(std::uint64_t batch, board_set& boards) override
    {
        const std::size_t index = batch - 1;
        if (index >= plan_.batches.size()) {
            world_.find("batch " + std::to_string(batch) + " is begun, of " +
                        std::to_string(plan_.batches.size()));
            return exit_status::failed;
        }
        world_.start_batch(index);
        world_.forget_batch_events();
        if (make_boards(plan_, index, world_, boards))
            return std::nullopt;
        check_transcript(plan_, world_);
        every_board_ok_ = false;
        every_batch_made_ = false;
        return exit_status::failed;
    }

    exit_status run(const board_set& made, std::uint64_t batch, bool& go_on) override
    {
        ++batches_run_;
        batch_ = batch;
        if (batch == plan_.changed_before) {
            // The session refuses a source that changed since the first batch, before it sends
            // anything (its message is the session's): the batches end there.
            go_on = false;
            every_board_ok_ = false;
            return exit_status::failed;
        }
        board_set set = made;
        std::uint64_t chunk = 0;
        exit_status sent = send_chunks(world_, set, "image.hex", chunk);
        if (!end_boards(world_, set, chunk, sent == exit_status::sent) && sent == exit_status::sent)
            sent = exit_status::failed;
        const run_record record{batch, chunk, 0, "image.hex", "", ""};
        const std::vector<log_row> rows = rows_of_run(set, record);
        every_board_ok_ = every_board_ok_ && std::ranges::all_of(rows, [](const log_row& row) {
                              return row.result == board_result::ok;
                          });
        check_batch(plan_, batch - 1, world_, set, rows);
        go_on = !set.interrupted && !world_.stop_requested();
        interrupted_ = interrupted_ || !go_on;
        batch_ = batch;
        return sent;
    }

    bool next_wanted() override { return batch_ < plan_.batches.size(); }

    [[nodiscard]] bool every_board_ok() const { return every_board_ok_; }

    // Every batch runs, up to the one whose source changed, unless one was stopped.
    void check_batches() const
    {
        const std::size_t wanted = plan_.changed_before > 0
                                       ? std::min(plan_.changed_before, plan_.batches.size())
                                       : plan_.batches.size();
        if (!interrupted_ && batches_run_ != wanted && every_batch_made_)
            world_.find(std::to_string(batches_run_) + " batches run of " + std::to_string(wanted));
    }

  private:
    const run_plan& plan_;
    sim_world& world_;
    bool every_board_ok_ = true;
    bool interrupted_ = false;     // a batch was stopped
    bool every_batch_made_ = true; // no batch ended before its run
    std::size_t batches_run_ = 0;
    std::uint64_t batch_ = 0; // the last batch run
};

// One run: its batches, one loop each over new boards, each checked once it ended; then the
// status. The findings of the run (none when it passed).
std::vector<std::string> simulate(const run_plan& plan, bool trace)
{
    sim_world world(plan, trace);
    if (trace)
        std::printf("run %llu of seed %llu: %s\n", static_cast<unsigned long long>(plan.run),
                    static_cast<unsigned long long>(plan.seed), describe_options(plan).c_str());
    sim_line line(plan, world);
    bool begun = false;
    const exit_status status = run_batches(line, true, begun);
    check_status(world, static_cast<int>(status), line.every_board_ok());
    line.check_batches();
    return world.findings();
}

bool parse_number(const char* text, std::uint64_t& value)
{
    const char* const end = text + std::strlen(text);
    const auto [last, error] = std::from_chars(text, end, value);
    return error == std::errc() && last == end && last != text;
}

struct sim_options {
    std::uint64_t seed = 1;
    std::uint64_t runs = 1000;
    std::uint64_t run = 0;
    bool one_run = false;
    bool trace = false;
    bool station = false;   // station runs, not the board loop's
    std::uint64_t jobs = 0; // 0: as many as the machine has processors
};

bool parse_options(int argc, char** argv, sim_options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        if (name == "--trace") {
            options.trace = true;
            continue;
        }
        if (name == "--station") {
            options.station = true;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char* const value = argv[++i];
        std::uint64_t* const target = name == "--seed"   ? &options.seed
                                      : name == "--runs" ? &options.runs
                                      : name == "--run"  ? &options.run
                                      : name == "--jobs" ? &options.jobs
                                                         : nullptr;
        if (target == nullptr || !parse_number(value, *target))
            return false;
        options.one_run = options.one_run || name == "--run";
    }
    return true;
}

// The line of a run that failed: its seed, its number, its first finding and how to replay it.
std::string failure_line(std::uint64_t seed, std::uint64_t run, bool station,
                         const std::vector<std::string>& findings)
{
    const std::string numbers = std::string(station ? "--station " : "") + "--seed " +
                                std::to_string(seed) + " --run " + std::to_string(run);
    return "seed " + std::to_string(seed) + " run " + std::to_string(run) +
           " failed: " + findings.front() +
           (findings.size() > 1 ? " (and " + std::to_string(findings.size() - 1) + " more)" : "") +
           "; replay: board_sim " + numbers + " --trace";
}

// Runs `runs` runs of `seed`, shared among `jobs` threads; the failure line of each run (empty
// for one that passed), in the order of the runs.
std::vector<std::string> run_all(std::uint64_t seed, std::uint64_t runs, std::uint64_t jobs,
                                 bool station)
{
    std::vector<std::string> lines(runs);
    const auto work = [&lines, seed, runs, jobs, station](std::uint64_t first) {
        for (std::uint64_t run = first; run < runs; run += jobs) {
            const std::vector<std::string> findings =
                station ? simulate_station(draw_station_run(seed, run), false)
                        : simulate(draw_run(seed, run), false);
            if (!findings.empty())
                lines[run] = failure_line(seed, run, station, findings);
        }
    };
    std::vector<std::thread> threads;
    for (std::uint64_t job = 1; job < jobs; ++job)
        threads.emplace_back(work, job);
    work(0);
    for (std::thread& thread : threads)
        thread.join();
    return lines;
}

// How many runs go at once: as asked, or as many as the machine has processors; for a station's
// runs, whose threads switch at each wait, four for each processor keep them busy.
std::uint64_t jobs_of(const sim_options& options)
{
    if (options.jobs > 0)
        return options.jobs;
    const std::uint64_t processors = std::max(1U, std::thread::hardware_concurrency());
    return processors * (options.station ? 4U : 1U);
}

} // namespace

int main(int argc, char** argv)
{
    sim_options options;
    if (!parse_options(argc, argv, options)) {
        std::fputs("usage: board_sim [--station] [--seed S] [--runs N] [--jobs J] | [--station] "
                   "--seed S --run K [--trace]\n",
                   stderr);
        return 2;
    }
    if (options.one_run) {
        const std::vector<std::string> findings =
            options.station
                ? simulate_station(draw_station_run(options.seed, options.run), options.trace)
                : simulate(draw_run(options.seed, options.run), options.trace);
        for (const std::string& finding : findings)
            std::printf("found: %s\n", finding.c_str());
        std::printf("%d passed, %d failed\n", findings.empty() ? 1 : 0, findings.empty() ? 0 : 1);
        return findings.empty() ? 0 : 1;
    }
    const std::vector<std::string> lines =
        run_all(options.seed, options.runs, jobs_of(options), options.station);
    std::uint64_t failed = 0;
    for (const std::string& line : lines) {
        if (!line.empty()) {
            std::printf("%s\n", line.c_str());
            ++failed;
        }
    }
    std::printf("%llu passed, %llu failed\n",
                static_cast<unsigned long long>(options.runs - failed),
                static_cast<unsigned long long>(failed));
    return failed == 0 ? 0 : 1;
}
