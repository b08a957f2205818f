// The boards of a run, made or found, and their checks.
#include "cli/targets.hpp"

#include "image/chunking.hpp"
#include "run/run_loop.hpp"
#include "run/transcript.hpp"
#include "system/files.hpp"
#include "system/output.hpp"
#include "system/shell.hpp"
#include "system/stop_signal.hpp"
#include "system/volumes.hpp"
#include "world/system_world.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace
{

// The path made absolute and resolved as far as it exists: the same file gives the same path,
// whether or not it exists yet (a relative path that names nothing that exists would stay relative
// without std::filesystem::absolute first).
std::filesystem::path resolved(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(file_system_path(path), error);
    if (error)
        return file_system_path(path);
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, error);
    return error ? absolute.lexically_normal() : canonical;
}

// Two paths name one file when the system finds them the same file, or, for files that need not
// be there yet, when their resolved paths are one name to the file system (on Windows, whatever
// their case).
bool same_file(const std::string& a, const std::string& b)
{
    std::error_code error;
    return std::filesystem::equivalent(file_system_path(a), file_system_path(b), error) ||
           same_name(name_of(resolved(a)), name_of(resolved(b)));
}

early_end fail(const char* message)
{
    print_line(message);
    return exit_status::failed;
}

// The boards of the run at `prefixes`, each destination checked before anything is opened.
early_end make_boards(const run_options& options, const std::vector<std::string_view>& prefixes,
                      board_set& boards)
{
    boards.gang = options.gang;
    boards.wait_seconds = options.wait_seconds;
    boards.retries = options.retries;
    boards.label = options.label;
    boards.files = {options.fail_files, options.ready_file};
    const board_files& files = boards.files;
    for (const std::string_view prefix : prefixes) {
        destination board;
        const admission admitted = admit_destination(prefix, files, board);
        if (admitted == admission::invalid) {
            print("Destination invalide : %.*s\n", static_cast<int>(prefix.size()), prefix.data());
            const std::string advice = closing_quote_advice(prefix);
            if (!advice.empty())
                print_line(advice);
            return exit_status::usage;
        }
        board.standing.identity = identity_of_folder(
            names_folder_without_separator(prefix) ? std::string(prefix) : board.folder);
        if (admitted == admission::working_folder) {
            print("La destination est le dossier de travail : %.*s\n",
                  static_cast<int>(prefix.size()), prefix.data());
            return exit_status::usage;
        }
        if (std::ranges::any_of(boards.boards, [&board](const destination& earlier) {
                return same_place(earlier, board);
            })) {
            print("Destination en double : %.*s\n%s\n", static_cast<int>(prefix.size()),
                  prefix.data(), options.usage);
            return exit_status::usage;
        }
        boards.boards.push_back(std::move(board));
    }
    return std::nullopt;
}

// The prefixes of the boards whose volume label is `options.label`, in prefix order, into `found`.
early_end find_boards(const run_options& options, std::vector<std::string>& found)
{
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(options.gang ? 0 : options.wait_seconds);
    const volume_finder finder = open_volume_finder();
    for (;;) {
        found.clear();
        std::ranges::transform(volumes_labelled(board_volumes(finder), options.label),
                               std::back_inserter(found), &volume::prefix);
        if (!found.empty() || std::chrono::steady_clock::now() >= deadline || stop_requested())
            break;
        sleep_unless_stopped(look_interval);
    }
    if (stop_requested())
        return fail(interrupted_message);
    const std::string label(options.label);
    if (found.empty()) {
        print("Aucune carte nommee %s\n", label.c_str());
        return exit_status::failed;
    }
    if (!options.gang && found.size() > 1) {
        print("Plusieurs cartes nommees %s :", label.c_str());
        for (const std::string& prefix : found)
            print(" %s", prefix.c_str());
        print_line("");
        return exit_status::failed;
    }
    return std::nullopt;
}

} // namespace

bool destination_allowed(std::string_view prefix)
{
    return can_be_name(prefix) && prefix_allowed(prefix);
}

bool is_working_folder(const destination& to)
{
    // A folder named without its separator gets the copy inside it, whatever the staged copy's
    // path says.
    return same_file(to.staged_copy, chunk_file_name) ||
           (names_folder_without_separator(to.prefix) &&
            same_file(copy_inside_folder(to.prefix), chunk_file_name));
}

bool same_place(const destination& a, const destination& b)
{
    return (a.standing.identity.there && a.standing.identity == b.standing.identity) ||
           same_file(a.staged_copy, b.staged_copy);
}

prefix_names what_prefix_names(std::string_view prefix)
{
    if (ends_with_separator(prefix))
        return prefix_names::folder_files;
    std::error_code error;
    switch (std::filesystem::status(file_system_path(prefix), error).type()) {
    case std::filesystem::file_type::directory:
        return prefix_names::folder;
    case std::filesystem::file_type::none:
    case std::filesystem::file_type::not_found:
        return prefix_names::nothing;
    default:
        return prefix_names::other;
    }
}

bool names_folder_without_separator(std::string_view prefix)
{
    return what_prefix_names(prefix) == prefix_names::folder;
}

std::string copy_inside_folder(std::string_view prefix)
{
    return std::string(prefix) + native_separator + chunk_file_name;
}

destination make_destination(std::string_view prefix, const board_files& files)
{
    return destination_at(prefix, what_prefix_names(prefix), files);
}

admission admit_destination(std::string_view prefix, const board_files& files, destination& made)
{
    // A copy would overwrite a file there (or write into a device).
    if (!destination_allowed(prefix) || what_prefix_names(prefix) == prefix_names::other)
        return admission::invalid;
    made = make_destination(prefix, files);
    return is_working_folder(made) ? admission::working_folder : admission::admitted;
}

bool admitted_elsewhere(std::string_view prefix, const board_files& files, destination& made)
{
    return admit_destination(prefix, files, made) == admission::admitted;
}

early_end boards_of_batch(const run_options& options, std::uint64_t batch, board_set& boards)
{
    if (options.label.empty()) {
        const early_end made = make_boards(options, options.prefixes, boards);
        if (made)
            return made;
        system_world world(options.gang, options.verbose);
        return drop_boards_not_there(world, boards, batch);
    }
    std::vector<std::string> found;
    if (const early_end none = find_boards(options, found))
        return none;
    return make_boards(options, std::vector<std::string_view>(found.begin(), found.end()), boards);
}

exit_status list_boards(std::string_view label)
{
    std::vector<volume> found = board_volumes(open_volume_finder());
    if (!label.empty())
        found = volumes_labelled(found, label);
    if (found.empty())
        return *fail("Aucune carte trouvee");
    for (const volume& board : found)
        print("%s\n", volume_line(board).c_str());
    return exit_status::sent;
}

early_end sockets_of_station(const run_options& options, board_set& sockets)
{
    return make_boards(options, options.prefixes, sockets);
}

bool is_overwritten_by_run(const char* name, const board_set& boards)
{
    std::error_code error;
    const std::filesystem::path source = file_system_path(name);
    return std::filesystem::equivalent(source, chunk_file_name, error) ||
           std::ranges::any_of(boards.boards, [&source, &error](const destination& board) {
               return std::filesystem::equivalent(source, file_system_path(board.staged_copy),
                                                  error);
           });
}

void warn_of_folder_without_separator(std::string_view prefix)
{
    if (!names_folder_without_separator(prefix))
        return;
    const std::string inside = copy_inside_folder(prefix);
    print_error("Attention : %.*s est un dossier, la copie restera dans %s ; ajoutez le "
                "separateur final\n",
                static_cast<int>(prefix.size()), prefix.data(), inside.c_str());
}

void warn_of_ignored_arguments(const std::vector<std::string_view>& ignored)
{
    for (const std::string_view word : ignored) {
        std::error_code error;
        const bool folder = std::filesystem::is_directory(file_system_path(word), error);
        print_error("Argument ignore : %.*s%s\n", static_cast<int>(word.size()), word.data(),
                    folder ? " ; plusieurs cartes : --gang" : "");
    }
}
