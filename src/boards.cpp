// The boards of a run, stepped together. A single run is a set of one board whose messages name
// no board, and that stops at its first failure as every run does.
#include "boards.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

namespace
{

constexpr char interrupted[] = "Transfert interrompu";
constexpr char send_failed[] = "Echec de l'envoi, transfert interrompu";

bool in_run(const destination& to)
{
    return to.state == board_state::in_run;
}

// A board that gets this step's remove line: one in the run, or one that failed in this chunk.
bool to_be_removed(const destination& to)
{
    return to.state != board_state::out;
}

void drop(destination& to, board_state state, std::uint64_t chunk)
{
    to.state = state;
    to.failed_chunk = chunk;
}

// The boards for which `is_chosen` holds.
template <typename predicate> std::vector<destination*> chosen(board_set& set, predicate is_chosen)
{
    std::vector<destination*> boards;
    for (destination& to : set.boards) {
        if (is_chosen(to))
            boards.push_back(&to);
    }
    return boards;
}

// Runs the line of each of the boards, all at once; each line goes to standard error first when
// the run is verbose. Tells how each command ended, in the order of `boards`.
std::vector<command_status> run_step(const board_set& set, const std::vector<destination*>& boards,
                                     std::string destination::*line)
{
    std::vector<std::string> lines;
    lines.reserve(boards.size());
    std::ranges::transform(boards, std::back_inserter(lines),
                           [line](const destination* to) { return to->*line; });
    if (set.verbose) {
        std::fflush(stdout);
        for (const std::string& each : lines)
            std::fprintf(stderr, "+ %s\n", each.c_str());
    }
    return run_commands(lines);
}

bool interrupted_any(const std::vector<command_status>& statuses)
{
    return std::ranges::find(statuses, command_status::interrupted) != statuses.end();
}

void report_not_a_file(const std::string& path)
{
    std::printf("%s n'est pas un fichier\n", path.c_str());
}

// Reads the board's fail file, if it has one: drops the board to `refused` (at `chunk`) when it is
// there, and out of the run at once when the path is not a file. True when nothing is there.
bool board_says_nothing(const board_set& set, destination& to, board_state refused,
                        std::uint64_t chunk)
{
    std::string line;
    switch (board_failure(to, line)) {
    case file_kind::absent:
        return true;
    case file_kind::regular:
        if (set.gang)
            std::printf("Echec signale par la carte %.*s : %s\n",
                        static_cast<int>(to.prefix.size()), to.prefix.data(), line.c_str());
        else
            std::printf("Echec signale par la carte : %s\n", line.c_str());
        drop(to, refused, chunk);
        return false;
    case file_kind::other:
        report_not_a_file(to.fail_path);
        drop(to, board_state::out, chunk);
        return false;
    }
    return false;
}

// Every board still in the run fails at `chunk`.
void drop_all(board_set& set, std::uint64_t chunk)
{
    for (destination& to : set.boards) {
        if (to.state != board_state::out)
            drop(to, board_state::out, chunk);
    }
}

bool stop(board_set& set, std::uint64_t chunk, const char* message)
{
    std::puts(message);
    drop_all(set, chunk);
    return false;
}

} // namespace

std::size_t boards_in_run(const board_set& set)
{
    return static_cast<std::size_t>(std::ranges::count_if(set.boards, in_run));
}

bool prepare_boards(board_set& set)
{
    std::vector<destination*> leftovers;
    for (destination& to : set.boards) {
        if (!board_says_nothing(set, to, board_state::out, 0))
            continue;
        switch (staged_copy_kind(to)) {
        case file_kind::absent:
            break;
        case file_kind::regular:
            leftovers.push_back(&to);
            break;
        case file_kind::other:
            report_not_a_file(to.staged_copy);
            drop(to, board_state::out, 0);
            break;
        }
    }
    if (!leftovers.empty()) {
        std::puts("effacement de fichier");
        if (interrupted_any(run_step(set, leftovers, &destination::remove_line)))
            return stop(set, 0, interrupted);
    }
    return boards_in_run(set) > 0;
}

bool deliver_chunk(board_set& set, std::uint64_t chunk)
{
    std::puts("envoi de fichier");
    std::puts("attente fin de transfert");
    const std::vector<destination*> sending = chosen(set, in_run);
    const std::vector<command_status> sent = run_step(set, sending, &destination::send_line);
    if (interrupted_any(sent))
        return stop(set, chunk, set.gang ? interrupted : send_failed);
    std::vector<destination*> failed_sends;
    for (std::size_t i = 0; i < sending.size(); ++i) {
        if (sent[i] != command_status::failure)
            continue;
        destination& to = *sending[i];
        if (set.gang)
            std::printf("Echec de l'envoi vers %.*s\n", static_cast<int>(to.prefix.size()),
                        to.prefix.data());
        drop(to, board_state::dropping, chunk);
        failed_sends.push_back(&to);
    }
    for (destination& to : set.boards) {
        if (to_be_removed(to))
            board_says_nothing(set, to, board_state::dropping, chunk);
    }
    const std::vector<destination*> removed = chosen(set, to_be_removed);
    if (!removed.empty()) {
        std::puts("effacement de fichier");
        if (interrupted_any(run_step(set, removed, &destination::remove_line)))
            return stop(set, chunk, interrupted);
    }
    for (const destination* to : failed_sends) {
        if (!set.gang && to->state == board_state::dropping)
            std::puts(send_failed);
    }
    for (destination& to : set.boards) {
        if (to.state == board_state::dropping)
            to.state = board_state::out;
    }
    return boards_in_run(set) > 0;
}

bool end_boards(board_set& set, std::uint64_t chunk, bool complete)
{
    if (!complete)
        drop_all(set, chunk);
    const std::size_t programmed = boards_in_run(set);
    if (set.gang) {
        std::printf("Bilan : %zu cartes sur %zu programmees\n", programmed, set.boards.size());
        for (const destination& to : set.boards) {
            if (in_run(to))
                std::printf("%.*s : ok\n", static_cast<int>(to.prefix.size()), to.prefix.data());
            else
                std::printf("%.*s : echec au morceau %llu\n", static_cast<int>(to.prefix.size()),
                            to.prefix.data(), static_cast<unsigned long long>(to.failed_chunk));
        }
    }
    return programmed == set.boards.size();
}
