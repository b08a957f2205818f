// What a run opens and checks before it sends anything, and its rows of the log.
#include "cli/run_setup.hpp"

#include "cli/run_log.hpp"
#include "cli/targets.hpp"
#include "image/serial.hpp"
#include "system/output.hpp"
#include "system/serial_file.hpp"
#include "system/stop_signal.hpp"

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace
{

early_end fail(const char* message)
{
    print_line(message);
    return exit_status::failed;
}

} // namespace

bool progress_wanted(progress_choice choice)
{
    return choice == progress_choice::on ||
           (choice == progress_choice::automatic && progress_by_default());
}

// The check that --check asks for: the image whole first when `whole` (the first batch), its
// progress drawn meanwhile and the stop signals heard; then every chunk as it is read. What
// check_source ends with.
namespace
{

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

} // namespace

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

namespace
{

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

} // namespace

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
