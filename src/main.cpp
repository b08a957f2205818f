// hexsend: sends an Intel HEX file to a device drive in chunks of at most 2000 records, each one
// copied there by the command interpreter and deleted again before the next.
#include "chunking.hpp"
#include "destination.hpp"
#include "image_check.hpp"
#include "options.hpp"
#include "progress.hpp"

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

// A run under way: the source, where it goes, and the progress line; and, for a source that can't
// be read twice, its check as it is read (fed by source.on_read).
struct run {
    const char* name = nullptr;
    source_stream source;
    destination to;
    progress_display progress;
    image_check check;
};

// The source may be one of the files a run writes over or deletes, under another name or through a
// link: the chunk file, which the first chunk would empty before a record is read, or the staged
// copy, which the run deletes at the destination.
bool is_overwritten_by_run(const char* name, std::string_view prefix)
{
    std::error_code error;
    return std::filesystem::equivalent(name, chunk_file_name, error) ||
           std::filesystem::equivalent(name, staged_copy_path(prefix), error);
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

// True, once the failure is printed, when the board says in its fail file that it refused a file.
bool board_refused(const destination& to)
{
    std::string line;
    if (!board_failure(to, line))
        return false;
    std::printf("Echec signale par la carte : %s\n", line.c_str());
    return true;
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

constexpr char interrupted[] = "Transfert interrompu";
constexpr char send_failed[] = "Echec de l'envoi, transfert interrompu";

// Sends the chunk file, reads what the board says of it, and removes the staged copy; status_sent
// when the run can go on. Nothing runs after a command that the user interrupted.
int deliver_chunk(const destination& to)
{
    const command_status sent = send_chunk(to);
    if (sent == command_status::interrupted)
        return fail(send_failed);
    const bool refused = board_refused(to);
    if (remove_staged_copy(to) == command_status::interrupted)
        return fail(interrupted);
    if (sent == command_status::failure)
        return fail(send_failed);
    return refused ? status_failed : status_sent;
}

// Clears a staged copy left by an earlier run, then writes, sends and removes one chunk after the
// other until the end record is through or the transfer fails; returns the exit status of the run.
int send_chunks(run& current)
{
    if (board_refused(current.to))
        return status_failed;
    if (staged_copy_exists(current.to.prefix) &&
        remove_staged_copy(current.to) == command_status::interrupted)
        return fail(interrupted);
    for (std::uint64_t number = 1;; ++number) {
        const chunk_result chunk = fill_chunk(current.source);
        if (chunk == chunk_result::write_failed)
            return fail("Impossible d'ecrire le fichier fic1.hex");
        show_progress(current.progress, number, source_position(current.source),
                      chunk != chunk_result::record_limit);
        if (current.source.on_read && chunk_refused(current, chunk)) {
            std::puts(check_message(current.check, current.name).c_str());
            return number == 1 ? status_refused : status_failed;
        }
        const int delivered = deliver_chunk(current.to);
        if (delivered != status_sent || chunk == chunk_result::end_record)
            return delivered;
        if (chunk == chunk_result::source_exhausted) {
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

int transfer(const run_options& options)
{
    if (!destination_allowed(options.prefix)) {
        std::printf("Destination invalide : %s\n", options.prefix);
        return status_usage;
    }
    run current;
    current.name = options.source;
    current.to = {options.prefix, options.verbose, options.fail_file};
    current.source.file = open_source(current.name);
    if (current.source.file == nullptr) {
        std::printf("Impossible d'ouvrir le fichier %s\n", current.name);
        return status_cannot_open;
    }
    if (is_overwritten_by_run(current.name, options.prefix)) {
        std::fclose(current.source.file);
        return fail("Le fichier source ne peut pas etre fic1.hex");
    }
    std::printf("Ouverture de %s reussie\n", current.name);
    const bool regular = is_regular(current.name);
    current.source.regular = regular;
    std::uint64_t chunks = 0;
    if (options.check && regular) {
        const int refused = check_whole_source(current, chunks);
        if (refused != status_sent) {
            std::fclose(current.source.file);
            return refused;
        }
    } else if (options.check) {
        current.source.on_read = [&check = current.check](std::string_view bytes) {
            check_bytes(check, bytes);
        };
    }
    warn_of_folder_without_separator(options.prefix);
    current.progress = start_progress(progress_wanted(options.progress),
                                      regular ? size_of(current.name) : 0, chunks);
    const int status = send_chunks(current);
    end_progress(current.progress);
    std::fclose(current.source.file);
    if (status == status_sent)
        std::putchar('\n');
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
