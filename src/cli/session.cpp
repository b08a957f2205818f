// The session: the chunk file's lock, the log, the batches and their tallies, and each run's
// source sent chunk by chunk through the board loop.
#include "cli/session.hpp"

#include "cli/production.hpp"
#include "cli/run_setup.hpp"
#include "cli/station_session.hpp"
#include "cli/targets.hpp"
#include "image/serial.hpp"
#include "image/source_file.hpp"
#include "run/batches.hpp"
#include "run/boards.hpp"
#include "run/run_loop.hpp"
#include "system/chunk_lock.hpp"
#include "system/output.hpp"
#include "system/serial_file.hpp"
#include "system/stop_signal.hpp"
#include "world/progress.hpp"
#include "world/system_world.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace
{

// Sends the image to the boards, and ends the run: the summary of a gang run.
exit_status send_image(run& current, const run_options& options, std::uint64_t chunks)
{
    for (const destination& to : current.boards.boards)
        warn_of_folder_without_separator(to.prefix);
    current.progress =
        start_progress(progress_wanted(options.progress), size_of(current.source), chunks);
    system_world world(current.boards.gang, options.verbose, &current.progress, admitted_elsewhere,
                       &current.source, options.serial ? &current.serial : nullptr);
    exit_status status = send_chunks(world, current.boards, current.source.name, current.chunk);
    current.source.read_to_end = status == exit_status::sent; // the end record went
    end_progress(current.progress);
    const bool complete = status == exit_status::sent;
    if (!end_boards(world, current.boards, current.chunk, complete) && complete)
        status = exit_status::failed;
    return status;
}

// One run: the source opened, checked and sent to `boards`, its boards counted and logged. The
// status of the run; `go_on` tells whether another batch may follow.
exit_status run_batch(const board_set& boards, session& kept, const run_options& options,
                      std::uint64_t batch, bool& go_on)
{
    const auto start = std::chrono::steady_clock::now();
    run current;
    current.source.name = options.source;
    current.boards = boards;
    go_on = false;
    exit_status status = exit_status::sent;
    if (const early_end unopened = open_run(current, kept, options, batch)) {
        status = *unopened;
    } else {
        source_file& source = current.source;
        print("Ouverture de %s reussie\n", source.name);
        std::uint64_t chunks = 0;
        bool log_refused = false; // rows of another shape: none is written
        const early_end refused =
            refusal_before_sending(current, options, batch, chunks, log_refused);
        const bool stopped = refused && stop_requested();
        if (stopped) {
            status = stop_before_sending(current, options.verbose);
        } else if (refused) {
            status = *refused;
            give_up_boards(current.boards, 0); // a refused image: none of them got anything
        } else {
            watch_source(source);
            status = send_image(current, options, chunks);
        }
        if (options.batch)
            count_batch(current.boards, batch, kept.tally);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // (A check stopped halfway is not followed by a read of the whole source.)
        const std::string digest = !refused                     ? digest_of_source(source)
                                   : source.hashing && !stopped ? digest_of_rest(source.stream.file)
                                                                : "";
        if (batch == 1)
            kept.first_digest = digest;
        const bool logged = log_refused || log_run(current, kept, options, batch, seconds, digest);
        go_on = !refused && logged && !current.boards.interrupted;
        status = logged ? status : exit_status::failed;
    }
    if (current.source.stream.file != nullptr)
        std::fclose(current.source.stream.file);
    kept.chunk_written = kept.chunk_written || current.chunk > 0;
    return status;
}

// The session's batches as the run's batch loop runs them.
class session_line final : public batch_line
{
  public:
    session_line(const run_options& options, session& kept) : options_(options), kept_(kept) {}

    early_end boards_of(std::uint64_t batch, board_set& boards) override
    {
        return boards_of_batch(options_, batch, boards);
    }

    exit_status run(const board_set& boards, std::uint64_t batch, bool& go_on) override
    {
        return run_batch(boards, kept_, options_, batch, go_on);
    }

    bool next_wanted() override { return next_batch_wanted(kept_.answers); }

  private:
    const run_options& options_;
    session& kept_;
};

} // namespace

exit_status transfer(const run_options& options)
{
    if (options.station)
        return run_station_session(options);
    if (options.batch && !fits_batches(options.source)) {
        print("--batch demande un fichier source\n%s\n", options.usage);
        return exit_status::usage;
    }
    if (options.serial && !fits_batches(options.source)) {
        print("--serial demande un fichier source\n%s\n", options.usage);
        return exit_status::usage;
    }
    session kept;
    session_line line(options, kept);
    bool begun = false;
    const exit_status status = run_batches(line, options.batch, begun);
    if (!begun)
        return status;
    if (options.batch)
        print_total(kept.tally);
    if (status == exit_status::sent && !stop_requested())
        print_line("");
    close_appending_file(kept.log);
    release_chunk_lock(chunk_file_name, kept.lock, kept.chunk_written);
    return status;
}
