// The session: the chunk file's lock, the log, the batches and their tallies, and each run's
// source sent chunk by chunk through the board loop.
#include "cli/session.hpp"

#include "cli/production.hpp"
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

early_end fail(const char* message)
{
    print_line(message);
    return exit_status::failed;
}

bool progress_wanted(progress_choice choice)
{
    return choice == progress_choice::on ||
           (choice == progress_choice::automatic && progress_by_default());
}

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

// The check that --check asks for: the image whole first when `whole` (the first batch), its
// progress drawn meanwhile and the stop signals heard; then every chunk as it is read. What
// check_source ends with.
early_end check_image(run& current, const run_options& options, bool whole, std::uint64_t& chunks)
{
    source_file& source = current.source;
    progress_display checking = start_progress(
        progress_wanted(options.progress) && whole && source.stream.regular, size_of(source), 0);
    const early_end ended =
        check_source(source, chunks, whole, [&checking](std::uint64_t position) {
            show_check_progress(checking, position);
            return !stop_requested();
        });
    end_progress(checking);
    return ended;
}

// With --serial, before anything else is looked at in the source: the file of numbers read, and
// the source read once whole to find the records that hold the number (then read again from its
// start). The message and status of a run refused there, or nothing.
early_end find_serial_records(run& current, const run_options& options)
{
    if (!read_serial_file(options.serial_file)) {
        print("Fichier de numeros invalide : %s\n", options.serial_file);
        return exit_status::failed;
    }
    serial_locator locator;
    locator.field = *options.serial;
    std::FILE* file = current.source.stream.file;
    std::vector<char> block(source_block_size);
    std::size_t got = 0;
    while ((got = std::fread(block.data(), 1, block.size(), file)) > 0)
        locate_bytes(locator, {block.data(), got});
    locate_end(locator);
    if (std::ferror(file) != 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        print("Impossible de lire le fichier %s\n", current.source.name);
        return exit_status::cannot_open;
    }
    if (!locator.error.empty()) {
        print_line(locator.error);
        return exit_status::refused;
    }
    if (const auto missing = missing_serial_address(locator)) {
        print_line(serial_missing_message(*missing));
        return exit_status::refused;
    }
    current.serial = {*options.serial, options.serial_file, std::move(locator.found), {}};
    return std::nullopt;
}

// The checks before anything is sent, in their order: the serial number's records, --check, the
// log's header (`log_refused` when that refuses the run). The first refusal, or nothing.
early_end refusal_before_sending(run& current, const run_options& options, std::uint64_t batch,
                                 std::uint64_t& chunks, bool& log_refused)
{
    if (options.serial) {
        if (const early_end refused = find_serial_records(current, options))
            return refused;
    }
    if (options.check) {
        if (const early_end refused = check_image(current, options, batch == 1, chunks))
            return refused;
    }
    if (options.log != nullptr && !log_header_fits(options.log, options.serial.has_value())) {
        print("Impossible d'ecrire le journal %s : en-tete different\n", options.log);
        log_refused = true;
        return exit_status::failed;
    }
    return std::nullopt;
}

// A stop signal came before anything was sent: the run stops as it would at its first step, its
// boards interrupted, and a gang run prints its summary.
exit_status stop_before_sending(run& current, bool verbose)
{
    system_world world(current.boards.gang, verbose);
    stop_boards(world, current.boards, 0);
    end_boards(world, current.boards, 0, false);
    return exit_status::failed;
}

// Opens the log for appending: never a file that the run reads, writes over or deletes (the
// source, and at each destination the staged copy, the ready file and the fail files).
bool open_run_log(const char* name, const run& current, appending_file& log)
{
    std::vector<std::string> run_files = {current.source.name};
    for (const destination& to : current.boards.boards) {
        run_files.push_back(to.staged_copy);
        if (!to.ready_path.empty())
            run_files.push_back(to.ready_path);
        run_files.insert(run_files.end(), to.fail_paths.begin(), to.fail_paths.end());
    }
    return open_log(name, log, run_files);
}

// Opens the source; in the first batch, also makes the chunk file the session's own and opens the
// log, and in the others checks that the source is still the first batch's.
early_end open_run(run& current, session& kept, const run_options& options, std::uint64_t batch)
{
    source_file& source = current.source;
    if (const early_end unopened = open_source(source))
        return unopened;
    source.hashing = options.batch || options.log != nullptr;
    if (is_overwritten_by_run(source.name, current.boards))
        return fail("Le fichier source ne peut pas etre fic1.hex");
    if (batch > 1) {
        if (kept.first_digest.empty() || digest_of_rest(source.stream.file) != kept.first_digest)
            return fail("Le fichier source a change depuis le lot 1");
        return std::nullopt;
    }
    if (!take_chunk_lock(chunk_file_name, kept.lock))
        return fail("Un autre envoi utilise deja fic1.hex dans ce dossier");
    if (options.log != nullptr && !open_run_log(options.log, current, kept.log)) {
        print("Impossible d'ecrire le journal %s\n", options.log);
        return exit_status::failed;
    }
    return std::nullopt;
}

// Writes the run's rows to the log, when there is one; false, with its message, when that fails.
bool log_run(const run& current, session& kept, const run_options& options, std::uint64_t batch,
             double seconds, const std::string& digest)
{
    const run_record record{batch,   current.chunk,
                            seconds, current.source.name,
                            digest,  utc_timestamp(std::time(nullptr))};
    if (options.log == nullptr)
        return true;
    std::vector<log_row> rows = rows_of_run(current.boards, record);
    for (std::size_t i = 0; i < rows.size() && options.serial; ++i) {
        rows[i].with_serial = true;
        if (i < current.serial.numbers.size())
            rows[i].serial = current.serial.numbers[i];
    }
    const append_result appended = append_rows(kept.log, rows);
    if (appended.completed_line > 0)
        print_error("Journal %s : derniere ligne incomplete (ligne %llu)\n", options.log,
                    static_cast<unsigned long long>(appended.completed_line));
    if (appended.appended)
        return true;
    print("Impossible d'ecrire le journal %s\n", options.log);
    return false;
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
