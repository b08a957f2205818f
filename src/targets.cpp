// The boards of a run, made or found, and their checks.
#include "targets.hpp"

#include "chunking.hpp"
#include "output.hpp"
#include "stop_signal.hpp"
#include "transcript.hpp"
#include "volumes.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace
{

ends_with fail(const char* message)
{
    print_line(message);
    return exit_status::failed;
}

// The boards of the run at `prefixes`, each destination checked before anything is opened.
ends_with make_boards(const run_options& options, const std::vector<std::string_view>& prefixes,
                      board_set& to)
{
    to.gang = options.gang;
    to.wait_seconds = options.wait_seconds;
    to.retries = options.retries;
    to.label = options.label;
    to.files = {options.fail_files, options.ready_file};
    const board_files& files = to.files;
    for (const std::string_view prefix : prefixes) {
        // A copy would overwrite a file there (or write into a device).
        if (!destination_allowed(prefix) || what_prefix_names(prefix) == prefix_names::other) {
            print("Destination invalide : %.*s\n", static_cast<int>(prefix.size()), prefix.data());
            const std::string advice = closing_quote_advice(prefix);
            if (!advice.empty())
                print_line(advice);
            return exit_status::usage;
        }
        destination board = make_destination(prefix, files);
        board.identity = identity_of_folder(
            names_folder_without_separator(prefix) ? std::string(prefix) : board.folder);
        if (is_working_folder(board)) {
            print("La destination est le dossier de travail : %.*s\n",
                  static_cast<int>(prefix.size()), prefix.data());
            return exit_status::usage;
        }
        if (std::ranges::any_of(to.boards, [&board](const destination& earlier) {
                return same_place(earlier, board);
            })) {
            print("Destination en double : %.*s\n%s\n", static_cast<int>(prefix.size()),
                  prefix.data(), options.usage);
            return exit_status::usage;
        }
        to.boards.push_back(std::move(board));
    }
    return std::nullopt;
}

// Without --wait, a destination whose folder is not there (on Windows, a drive that is not ready
// too) would only fail its copy: it is told before anything runs, and ends the run, or in a gang
// (and in a batch after the first, whose board is not back yet) is out from the start while the
// others go on.
ends_with find_folders(board_set& to, bool goes_on)
{
    if (to.wait_seconds > 0)
        return std::nullopt;
    for (destination& board : to.boards) {
        if (look_at_folder(board.folder).state == folder_state::there)
            continue;
        print("Destination introuvable : %s\n", board.prefix.c_str());
        if (!goes_on)
            return exit_status::failed;
        board.state = board_state::out;
    }
    return std::nullopt;
}

// The prefixes of the boards whose volume label is `options.label`, in prefix order, into `found`.
ends_with find_boards(const run_options& options, std::vector<std::string>& found)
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

ends_with boards_of_batch(const run_options& options, std::uint64_t batch, board_set& boards)
{
    if (options.label.empty()) {
        const ends_with made = make_boards(options, options.prefixes, boards);
        return made ? made : find_folders(boards, options.gang || batch > 1);
    }
    std::vector<std::string> found;
    if (const ends_with none = find_boards(options, found))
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
