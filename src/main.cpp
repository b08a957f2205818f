// hexsend: sends an Intel HEX file to a device drive in chunks of at most 2000 records, each one
// copied there by the command interpreter and deleted again before the next.
#include "boards.hpp"
#include "chunking.hpp"
#include "image_check.hpp"
#include "options.hpp"
#include "progress.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace
{

constexpr int status_sent = 0;
constexpr int status_cannot_open = -1;
constexpr int status_failed = 1;
constexpr int status_usage = 2;
constexpr int status_refused = 3;

// A run under way: the source, the boards it goes to, and the progress line; for a source that
// can't be read twice, its check as it is read (fed by source.on_read); and the lock that makes the
// chunk file this run's own.
struct run {
    const char* name = nullptr;
    source_stream source;
    board_set to;
    progress_display progress;
    image_check check;
    chunk_lock lock;
    std::uint64_t chunk = 0; // the chunk being sent, from 1; 0 before the first
};

// The source may be one of the files a run writes over or deletes, under another name or through a
// link: the chunk file, which the first chunk would empty before a record is read, or a staged
// copy, which the run deletes at a destination.
bool is_overwritten_by_run(const char* name, const board_set& to)
{
    std::error_code error;
    return std::filesystem::equivalent(name, chunk_file_name, error) ||
           std::ranges::any_of(to.boards, [name, &error](const destination& board) {
               return std::filesystem::equivalent(name, board.staged_copy, error);
           });
}

// Opens the source for reading; a folder is a source that can't be opened. It is read in binary
// mode: on Windows, text mode would count a CR LF as one character, short of the file's size, and
// end the source at a Ctrl-Z. A CR is white space to the chunking and the image check, as on
// every other system.
std::FILE* open_source(const char* name)
{
    std::error_code error;
    if (std::filesystem::is_directory(name, error))
        return nullptr;
    return std::fopen(name, "rb");
}

// A regular file can be read twice: checked whole first, then sent.
bool is_regular(const char* name)
{
    std::error_code error;
    return std::filesystem::is_regular_file(name, error);
}

// The size of a regular file, or 0 when it can't be told.
std::uint64_t size_of(const char* name)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(name, error);
    return error ? 0 : size;
}

// How many chunks a checked image makes.
std::uint64_t chunks_of(const image_check& check)
{
    return (check.records + chunk_record_limit - 1) / chunk_record_limit;
}

// Checks the whole source before anything is sent, then goes back to its start; the status of a
// source that is refused or can't be read, or status_sent. `chunks` is set to how many chunks
// the image makes.
int check_whole_source(run& current, std::uint64_t& chunks)
{
    image_check check;
    if (!check_file(current.source.file, check) ||
        std::fseek(current.source.file, 0, SEEK_SET) != 0) {
        std::printf("Impossible de lire le fichier %s\n", current.name);
        return status_cannot_open;
    }
    check_end(check);
    if (check_failed(check)) {
        std::puts(check_message(check, current.name).c_str());
        return status_refused;
    }
    chunks = chunks_of(check);
    return status_sent;
}

// A source checked as it is read: a chunk is refused when the first error's line starts in what the
// chunk took, and the last chunk when the rest of the source breaks a rule too (something after the
// end record, or no end record at all).
bool chunk_refused(run& current, chunk_result chunk)
{
    if (chunk != chunk_result::record_limit) {
        drain_source(current.source);
        check_end(current.check);
        return check_failed(current.check);
    }
    return check_failed(current.check) &&
           current.check.error_offset < source_position(current.source);
}

int fail(const char* message)
{
    std::puts(message);
    return status_failed;
}

// A prefix that names a folder without its separator leaves a staged copy inside the folder at
// every run: the remove line names the file beside it.
void warn_of_folder_without_separator(std::string_view prefix)
{
    if (!names_folder_without_separator(prefix))
        return;
    std::fflush(stdout);
    const std::string inside = copy_inside_folder(prefix);
    std::fprintf(stderr,
                 "Attention : %.*s est un dossier, la copie restera dans %s ; ajoutez le "
                 "separateur final\n",
                 static_cast<int>(prefix.size()), prefix.data(), inside.c_str());
}

// Clears the staged copies left by an earlier run, then writes, sends and removes one chunk after
// the other until the end record is through or no board is left; returns the status of the
// transfer.
int send_chunks(run& current)
{
    std::uint64_t& chunk = current.chunk;
    if (!prepare_boards(current.to, current.progress))
        return status_failed;
    for (chunk = 1;; ++chunk) {
        const chunk_result filled = fill_chunk(current.source);
        if (filled == chunk_result::write_failed)
            return fail("Impossible d'ecrire le fichier fic1.hex");
        show_progress(current.progress, chunk, source_position(current.source),
                      current.to.gang ? boards_in_run(current.to) : 0,
                      filled != chunk_result::record_limit);
        if (current.source.on_read && chunk_refused(current, filled)) {
            std::puts(check_message(current.check, current.name).c_str());
            return chunk == 1 ? status_refused : status_failed;
        }
        if (!deliver_chunk(current.to, chunk, current.progress))
            return status_failed;
        if (filled == chunk_result::end_record)
            return status_sent;
        if (filled == chunk_result::source_exhausted) {
            std::printf("Pas d'enregistrement de fin dans %s, transfert incomplet\n", current.name);
            return status_failed;
        }
    }
}

bool progress_wanted(progress_choice choice)
{
    return choice == progress_choice::on ||
           (choice == progress_choice::automatic && progress_by_default());
}

// The boards of the run, each destination checked before anything is opened: one the interpreter
// can't be given, one that is the working folder, or one given twice ends the run with its
// message (0 when they are all fit).
int make_boards(const run_options& options, board_set& to)
{
    to.gang = options.gang;
    to.verbose = options.verbose;
    to.wait_seconds = options.wait_seconds;
    const board_files files{options.fail_files, options.ready_file};
    for (const std::string_view prefix : options.prefixes) {
        if (!destination_allowed(prefix)) {
            std::printf("Destination invalide : %.*s\n", static_cast<int>(prefix.size()),
                        prefix.data());
            return status_usage;
        }
        destination board = make_destination(prefix, files);
        if (is_working_folder(board)) {
            std::printf("La destination est le dossier de travail : %.*s\n",
                        static_cast<int>(prefix.size()), prefix.data());
            return status_usage;
        }
        if (std::ranges::any_of(to.boards, [&board](const destination& earlier) {
                return same_place(earlier, board);
            })) {
            std::printf("Destination en double : %.*s\n%s\n", static_cast<int>(prefix.size()),
                        prefix.data(), usage_line);
            return status_usage;
        }
        to.boards.push_back(std::move(board));
    }
    return status_sent;
}

// Opens the source and makes the chunk file this run's own; the status of a run that ends there,
// or status_sent.
int open_run(run& current)
{
    current.source.file = open_source(current.name);
    if (current.source.file == nullptr) {
        std::printf("Impossible d'ouvrir le fichier %s\n", current.name);
        return status_cannot_open;
    }
    if (is_overwritten_by_run(current.name, current.to))
        return fail("Le fichier source ne peut pas etre fic1.hex");
    if (!take_chunk_lock(chunk_file_name, current.lock))
        return fail("Un autre envoi utilise deja fic1.hex dans ce dossier");
    current.source.regular = is_regular(current.name);
    return status_sent;
}

// Checks the image as the options ask: a regular file whole, before anything is sent (`chunks` is
// then how many chunks it makes), and any other source as it is read.
int check_source(run& current, const run_options& options, std::uint64_t& chunks)
{
    if (!options.check)
        return status_sent;
    if (current.source.regular)
        return check_whole_source(current, chunks);
    current.source.on_read = [&check = current.check](std::string_view bytes) {
        check_bytes(check, bytes);
    };
    return status_sent;
}

// Sends the image to the boards, and ends the run: the summary of a gang run, and the empty line
// once every board has the whole image.
int send_image(run& current, const run_options& options, std::uint64_t chunks)
{
    for (const std::string_view prefix : options.prefixes)
        warn_of_folder_without_separator(prefix);
    current.progress = start_progress(progress_wanted(options.progress),
                                      current.source.regular ? size_of(current.name) : 0, chunks);
    int status = send_chunks(current);
    end_progress(current.progress);
    if (!end_boards(current.to, current.chunk, status == status_sent) && status == status_sent)
        status = status_failed;
    if (status == status_sent)
        std::putchar('\n');
    return status;
}

int transfer(const run_options& options)
{
    run current;
    current.name = options.source;
    int status = make_boards(options, current.to);
    if (status == status_sent)
        status = open_run(current);
    if (status == status_sent) {
        std::printf("Ouverture de %s reussie\n", current.name);
        std::uint64_t chunks = 0;
        status = check_source(current, options, chunks);
        if (status == status_sent)
            status = send_image(current, options, chunks);
    }
    if (current.source.file != nullptr)
        std::fclose(current.source.file);
    release_chunk_lock(chunk_file_name, current.lock, current.chunk > 0);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    const run_options options = parse_options(argc, argv);
    switch (options.action) {
    case command_action::help:
        print_help();
        return status_sent;
    case command_action::version:
        std::puts("hexsend " HEXSEND_VERSION);
        return status_sent;
    case command_action::usage_error:
        if (!options.error.empty())
            std::puts(options.error.c_str());
        std::puts(usage_line);
        return status_usage;
    case command_action::transfer:
        break;
    }
    return transfer(options);
}
