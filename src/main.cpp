// hexsend: sends an Intel HEX file to a device drive in chunks of at most 2000 records, each one
// copied there by the command interpreter and deleted again before the next.
#include "boards.hpp"
#include "chunking.hpp"
#include "image_check.hpp"
#include "options.hpp"
#include "output.hpp"
#include "production.hpp"
#include "progress.hpp"
#include "volumes.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <system_error>
#include <thread>

namespace
{

constexpr int status_sent = 0;
constexpr int status_cannot_open = -1;
constexpr int status_failed = 1;
constexpr int status_usage = 2;
constexpr int status_refused = 3;

// A run under way (one batch, with --batch): the source, the boards it goes to, and the progress
// line; for a source that can't be read twice, its check as it is read; and the source's SHA-256
// as it is read, for the log and the next batches (both fed by source.on_read).
struct run {
    const char* name = nullptr;
    source_stream source;
    board_set to;
    progress_display progress;
    image_check check;
    bool check_as_read = false;
    bool hashing = false;
    sha256_hash hash;
    bool read_to_end = false; // the end record was sent: the rest of the source can be read
    std::uint64_t chunk = 0;  // the chunk being sent, from 1; 0 before the first
};

// What outlives each run of a session: the lock that makes the chunk file this session's own, the
// log, the source's digest in the first batch, and the tally of the batches.
struct session {
    chunk_lock lock;
    appending_file log;
    std::string first_digest;
    line_tally tally;
    bool chunk_written = false; // a run wrote the chunk file: it stays, holding the last chunk
};

// The source may be one of the files a run writes over or deletes, under another name or through a
// link: the chunk file, which the first chunk would empty before a record is read, or a staged
// copy, which the run deletes at a destination.
bool is_overwritten_by_run(const char* name, const board_set& to)
{
    std::error_code error;
    const std::filesystem::path source = file_system_path(name);
    return std::filesystem::equivalent(source, chunk_file_name, error) ||
           std::ranges::any_of(to.boards, [&source, &error](const destination& board) {
               return std::filesystem::equivalent(source, file_system_path(board.staged_copy),
                                                  error);
           });
}

// Opens the source for reading; a folder is a source that can't be opened. It is read in binary
// mode: on Windows, text mode would count a CR LF as one character, short of the file's size, and
// end the source at a Ctrl-Z. A CR is white space to the chunking and the image check, as on
// every other system.
std::FILE* open_source(const char* name)
{
    std::error_code error;
    if (std::filesystem::is_directory(file_system_path(name), error))
        return nullptr;
    return open_file(name, "rb");
}

// A regular file can be read twice: checked whole first, then sent.
bool is_regular(const char* name)
{
    std::error_code error;
    return std::filesystem::is_regular_file(file_system_path(name), error);
}

// The size of a regular file, or 0 when it can't be told.
std::uint64_t size_of(const char* name)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file_system_path(name), error);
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
        print("Impossible de lire le fichier %s\n", current.name);
        return status_cannot_open;
    }
    check_end(check);
    if (check_failed(check)) {
        print_line(check_message(check, current.name));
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
    print_line(message);
    return status_failed;
}

// A prefix that names a folder without its separator leaves a staged copy inside the folder at
// every run: the remove line names the file beside it.
void warn_of_folder_without_separator(std::string_view prefix)
{
    if (!names_folder_without_separator(prefix))
        return;
    const std::string inside = copy_inside_folder(prefix);
    print_error("Attention : %.*s est un dossier, la copie restera dans %s ; ajoutez le "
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
        if (current.check_as_read && chunk_refused(current, filled)) {
            print_line(check_message(current.check, current.name));
            return chunk == 1 ? status_refused : status_failed;
        }
        if (!deliver_chunk(current.to, chunk, current.progress))
            return status_failed;
        if (filled == chunk_result::end_record) {
            current.read_to_end = true;
            return status_sent;
        }
        if (filled == chunk_result::source_exhausted) {
            print("Pas d'enregistrement de fin dans %s, transfert incomplet\n", current.name);
            return status_failed;
        }
    }
}

bool progress_wanted(progress_choice choice)
{
    return choice == progress_choice::on ||
           (choice == progress_choice::automatic && progress_by_default());
}

// The boards of the run at `prefixes`, each destination checked before anything is opened: one the
// interpreter can't be given, one that is the working folder, or one given twice ends the run with
// its message (0 when they are all fit).
int make_boards(const run_options& options, const std::vector<std::string_view>& prefixes,
                board_set& to)
{
    to.gang = options.gang;
    to.verbose = options.verbose;
    to.wait_seconds = options.wait_seconds;
    to.retries = options.retries;
    to.label = options.label;
    to.files = {options.fail_files, options.ready_file};
    const board_files& files = to.files;
    for (const std::string_view prefix : prefixes) {
        if (!destination_allowed(prefix)) {
            print("Destination invalide : %.*s\n", static_cast<int>(prefix.size()), prefix.data());
            const std::string advice = closing_quote_advice(prefix);
            if (!advice.empty())
                print_line(advice);
            return status_usage;
        }
        destination board = make_destination(prefix, files);
        if (is_working_folder(board)) {
            print("La destination est le dossier de travail : %.*s\n",
                  static_cast<int>(prefix.size()), prefix.data());
            return status_usage;
        }
        if (std::ranges::any_of(to.boards, [&board](const destination& earlier) {
                return same_place(earlier, board);
            })) {
            print("Destination en double : %.*s\n%s\n", static_cast<int>(prefix.size()),
                  prefix.data(), usage_line);
            return status_usage;
        }
        to.boards.push_back(std::move(board));
    }
    return status_sent;
}

// The source of a session of batches must be a regular file that standard input is not: it is
// read again for each batch, and standard input answers the prompt between two batches.
bool fits_batches(const char* name)
{
#ifdef _WIN32
    return is_regular(name);
#else
    std::error_code error;
    return is_regular(name) &&
           !std::filesystem::equivalent(file_system_path(name), "/dev/stdin", error);
#endif
}

// The SHA-256 of what is left of the stream, read to its end, which then goes back to its start;
// "" when it can't be read.
std::string digest_of_rest(std::FILE* file)
{
    sha256_hash hash = start_sha256();
    std::vector<char> block(source_block_size);
    for (std::size_t got = 0; (got = std::fread(block.data(), 1, block.size(), file)) > 0;)
        add_to_sha256(hash, std::string_view(block.data(), got));
    const bool read = std::ferror(file) == 0 && std::fseek(file, 0, SEEK_SET) == 0;
    std::string digest = finish_sha256(hash);
    return read ? digest : "";
}

// The prefixes of the boards whose volume label is `options.label`, in prefix order, into `found`:
// exactly one without --gang (none at first: with --wait, one plugged in within its seconds), every
// one there with it. The status of a run that ends there, with its message, or status_sent.
int find_boards(const run_options& options, std::vector<std::string>& found)
{
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(options.gang ? 0 : options.wait_seconds);
    for (;;) {
        found.clear();
        std::ranges::transform(volumes_labelled(board_volumes(), options.label),
                               std::back_inserter(found), &volume::prefix);
        if (!found.empty() || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(look_interval);
    }
    const std::string label(options.label);
    if (found.empty()) {
        print("Aucune carte nommee %s\n", label.c_str());
        return status_failed;
    }
    if (!options.gang && found.size() > 1) {
        print("Plusieurs cartes nommees %s :", label.c_str());
        for (const std::string& prefix : found)
            print(" %s", prefix.c_str());
        print_line("");
        return status_failed;
    }
    return status_sent;
}

// The boards of one batch: those given by their prefixes, or those found by their label anew.
int boards_of_batch(const run_options& options, board_set& boards)
{
    if (options.label.empty())
        return make_boards(options, options.prefixes, boards);
    std::vector<std::string> found;
    const int status = find_boards(options, found);
    if (status != status_sent)
        return status;
    return make_boards(options, std::vector<std::string_view>(found.begin(), found.end()), boards);
}

// Prints the drives that can be boards (those with the label `label`, when it is not empty), one
// line each; status_failed, with its message, when there is none.
int list_boards(std::string_view label)
{
    std::vector<volume> found = board_volumes();
    if (!label.empty())
        found = volumes_labelled(found, label);
    if (found.empty())
        return fail("Aucune carte trouvee");
    for (const volume& board : found)
        print("%s\n", volume_line(board).c_str());
    return status_sent;
}

// Opens the log for appending: never the source, nor a file that the run writes over or deletes.
bool open_run_log(const char* name, const run& current, appending_file& log)
{
    std::error_code error;
    return !std::filesystem::equivalent(file_system_path(name), file_system_path(current.name),
                                        error) &&
           !is_overwritten_by_run(name, current.to) && open_log(name, log);
}

// Opens the source; in the first batch, also makes the chunk file the session's own and opens the
// log, and in the others checks that the source is still the first batch's. The status of a run
// that ends there, or status_sent.
int open_run(run& current, session& line, const run_options& options, std::uint64_t batch)
{
    current.source.file = open_source(current.name);
    if (current.source.file == nullptr) {
        print("Impossible d'ouvrir le fichier %s\n", current.name);
        return status_cannot_open;
    }
    current.source.regular = is_regular(current.name);
    current.hashing = options.batch || options.log != nullptr;
    if (is_overwritten_by_run(current.name, current.to))
        return fail("Le fichier source ne peut pas etre fic1.hex");
    if (batch > 1) {
        if (line.first_digest.empty() || digest_of_rest(current.source.file) != line.first_digest)
            return fail("Le fichier source a change depuis le lot 1");
        return status_sent;
    }
    if (!take_chunk_lock(chunk_file_name, line.lock))
        return fail("Un autre envoi utilise deja fic1.hex dans ce dossier");
    if (options.log != nullptr && !open_run_log(options.log, current, line.log)) {
        print("Impossible d'ecrire le journal %s\n", options.log);
        return status_failed;
    }
    return status_sent;
}

// Checks the image as the options ask, in the first batch: a regular file whole, before anything
// is sent (`chunks` is then how many chunks it makes), and any other source as it is read.
int check_source(run& current, const run_options& options, std::uint64_t batch,
                 std::uint64_t& chunks)
{
    if (!options.check || batch > 1)
        return status_sent;
    if (current.source.regular)
        return check_whole_source(current, chunks);
    current.check_as_read = true;
    return status_sent;
}

// Has the chunking hand every block it reads to the check and the hash that the run makes of it.
void watch_source(run& current)
{
    if (current.hashing)
        current.hash = start_sha256();
    if (!current.check_as_read && !current.hashing)
        return;
    current.source.on_read = [&current](std::string_view bytes) {
        if (current.check_as_read)
            check_bytes(current.check, bytes);
        if (current.hashing)
            add_to_sha256(current.hash, bytes);
    };
}

// The source's SHA-256 once the run is over, the rest of the source read first: of a regular file
// always, of a stream only once its end record went (a stream that stopped before it may never
// end); "" for a stream not read whole.
std::string digest_of_source(run& current)
{
    if (!current.hashing || (!current.source.regular && !current.read_to_end))
        return "";
    drain_source(current.source);
    return finish_sha256(current.hash);
}

// Sends the image to the boards, and ends the run: the summary of a gang run.
int send_image(run& current, const run_options& options, std::uint64_t chunks)
{
    for (const destination& to : current.to.boards)
        warn_of_folder_without_separator(to.prefix);
    current.progress = start_progress(progress_wanted(options.progress),
                                      current.source.regular ? size_of(current.name) : 0, chunks);
    int status = send_chunks(current);
    end_progress(current.progress);
    if (!end_boards(current.to, current.chunk, status == status_sent) && status == status_sent)
        status = status_failed;
    return status;
}

// Writes the run's rows to the log, when there is one; status_failed, with its message, when
// that fails.
int log_run(const run& current, session& line, const run_options& options, std::uint64_t batch,
            double seconds, const std::string& digest)
{
    const run_record record{batch,        current.chunk, seconds,
                            current.name, digest,        std::time(nullptr)};
    if (options.log == nullptr || append_rows(line.log, rows_of_run(current.to, record)))
        return status_sent;
    print("Impossible d'ecrire le journal %s\n", options.log);
    return status_failed;
}

// One run: the source opened, checked and sent to `boards`, its boards counted and logged. The
// status of the run; `go_on` tells whether another batch may follow.
int run_batch(const board_set& boards, session& line, const run_options& options,
              std::uint64_t batch, bool& go_on)
{
    const auto start = std::chrono::steady_clock::now();
    run current;
    current.name = options.source;
    current.to = boards;
    int status = open_run(current, line, options, batch);
    go_on = false;
    if (status == status_sent) {
        print("Ouverture de %s reussie\n", current.name);
        std::uint64_t chunks = 0;
        status = check_source(current, options, batch, chunks);
        const bool checked = status == status_sent;
        if (checked) {
            watch_source(current);
            status = send_image(current, options, chunks);
        } else {
            give_up_boards(current.to, 0); // a refused image: none of them got anything
        }
        if (options.batch)
            count_batch(current.to, batch, line.tally);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::string digest = checked           ? digest_of_source(current)
                                   : current.hashing ? digest_of_rest(current.source.file)
                                                     : "";
        if (batch == 1)
            line.first_digest = digest;
        const int logged = log_run(current, line, options, batch, seconds, digest);
        go_on = checked && logged == status_sent && !current.to.interrupted;
        status = logged == status_sent ? status : logged;
    }
    if (current.source.file != nullptr)
        std::fclose(current.source.file);
    line.chunk_written = line.chunk_written || current.chunk > 0;
    return status;
}

// Runs the batches, one run each (just one without --batch), and ends the session: the total of
// a session of batches, and the empty line once every board of every batch has the whole image.
int transfer(const run_options& options)
{
    if (options.batch && !fits_batches(options.source)) {
        print("--batch demande un fichier source\n%s\n", usage_line);
        return status_usage;
    }
    int status = status_sent;
    session line;
    bool go_on = true;
    for (std::uint64_t batch = 1; go_on; ++batch) {
        board_set boards;
        int ran = boards_of_batch(options, boards);
        if (ran != status_sent && batch == 1)
            return ran; // nothing was opened yet
        go_on = false;
        if (ran == status_sent)
            ran = run_batch(boards, line, options, batch, go_on);
        if (ran != status_sent)
            status = ran;
        go_on = go_on && options.batch && next_batch_wanted();
    }
    if (options.batch)
        print_total(line.tally);
    if (status == status_sent)
        print_line("");
    close_appending_file(line.log);
    release_chunk_lock(chunk_file_name, line.lock, line.chunk_written);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> arguments = command_line_arguments(argc, argv);
    std::vector<char*> words;
    std::ranges::transform(arguments, std::back_inserter(words),
                           [](std::string& word) { return word.data(); });
    words.push_back(nullptr);
    const run_options options = parse_options(static_cast<int>(arguments.size()), words.data());
    switch (options.action) {
    case command_action::help:
        print_help();
        return status_sent;
    case command_action::version:
        print_line("hexsend " HEXSEND_VERSION);
        return status_sent;
    case command_action::usage_error:
        if (!options.error.empty())
            print_line(options.error);
        print_line(usage_line);
        return status_usage;
    case command_action::list:
        return list_boards(options.label);
    case command_action::transfer:
        break;
    }
    return transfer(options);
}
