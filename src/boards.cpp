// The boards of a run, stepped together. A single run is a set of one board whose messages name
// no board, and that stops at its first failure as every run does.
#include "boards.hpp"

#include "output.hpp"
#include "stop_signal.hpp"
#include "volumes.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>

namespace
{

constexpr char send_failed[] = "Echec de l'envoi, transfert interrompu";

bool in_run(const destination& to)
{
    return to.state == board_state::in_run;
}

bool awaited(const destination& to)
{
    return to.state == board_state::awaiting;
}

bool retrying(const destination& to)
{
    return to.state == board_state::retrying;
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

// The line `line` of each of the boards.
std::vector<std::string> lines_of(const std::vector<destination*>& boards,
                                  std::string destination::*line)
{
    std::vector<std::string> lines;
    lines.reserve(boards.size());
    std::ranges::transform(boards, std::back_inserter(lines),
                           [line](const destination* to) { return to->*line; });
    return lines;
}

// Runs the lines all at once; each goes to standard error first when the run is verbose. Tells
// how each command ended, in the same order.
std::vector<command_status> run_step(const board_set& set, const std::vector<std::string>& lines)
{
    if (set.verbose) {
        for (const std::string& each : lines)
            print_error("+ %s\n", each.c_str());
    }
    return run_commands(lines);
}

bool interrupted_any(const std::vector<command_status>& statuses)
{
    return std::ranges::find(statuses, command_status::interrupted) != statuses.end();
}

void report_not_a_file(const std::string& path)
{
    print("%s n'est pas un fichier\n", path.c_str());
}

void report_refusal(const board_set& set, const destination& to, const std::string& line)
{
    if (set.gang)
        print("Echec signale par la carte %.*s : %s\n", static_cast<int>(to.prefix.size()),
              to.prefix.data(), line.c_str());
    else
        print("Echec signale par la carte : %s\n", line.c_str());
}

// Drops the board whose fail file a look found: to `refused` (at `chunk`) when it is a file, and
// out of the run at once when the path is not a file.
void take_failure(const board_set& set, destination& to, const board_report& report,
                  board_state refused, std::uint64_t chunk)
{
    if (report.kind == file_kind::regular) {
        report_refusal(set, to, report.line);
        drop(to, refused, chunk);
    } else {
        report_not_a_file(report.path);
        drop(to, board_state::out, chunk);
    }
}

// Reads the board's fail files: drops the board (see take_failure) when one is there. True when
// none is.
bool board_says_nothing(const board_set& set, destination& to, board_state refused,
                        std::uint64_t chunk)
{
    const board_report report = board_failure(to);
    if (report.kind == file_kind::absent)
        return true;
    take_failure(set, to, report, refused, chunk);
    return false;
}

// Drops the board, which went away, to `state`.
void drop_as_gone(destination& to, board_state state, std::uint64_t chunk)
{
    print("La destination a disparu : %.*s\n", static_cast<int>(to.prefix.size()),
          to.prefix.data());
    drop(to, state, chunk);
}

// Drops a board in the run whose folder went away, or is on another file system or disk, to
// `state`.
void drop_if_gone(destination& to, board_state state, std::uint64_t chunk)
{
    if (!folder_still_there(to))
        drop_as_gone(to, state, chunk);
}

bool has_ready_file(const destination& to)
{
    return !to.ready_path.empty();
}

// With --wait, a board that goes away once it has a file may take its folder with it before the
// copy's sync has run, which then fails. Such a board is awaited when it answers by a ready file,
// which tells that it took the chunk; the staged copy's absence alone would not tell that from a
// copy that failed.
bool gone_with_the_chunk(const board_set& set, const destination& to)
{
    return set.wait_seconds > 0 && has_ready_file(to) && !folder_still_there(to);
}

// The board's destination made anew (`moved`) where it came back: its staged copy, its command
// lines and the file system it is held to are there from now on, and its answer is read there.
void follow_to(destination& to, destination moved)
{
    print("La carte %s est revenue en %s\n", to.prefix.c_str(), moved.prefix.c_str());
    moved.found_at = to.found_at;
    moved.state = to.state;
    moved.retries = to.retries;
    moved.kept_refusal = to.kept_refusal;
    hold_folder(moved);
    moved.seen_away = true; // it came back on a mount of its own
    to = std::move(moved);
}

// A board found by its label that went away may come back at another mount point (a desktop that
// finds the old mount point's folder still there mounts it beside). When the pairing is the only
// one possible, exactly one awaited board not back and exactly one volume with the label that no
// board of the run holds, that volume is the board.
void follow_board_elsewhere(board_set& set)
{
    if (set.label.empty())
        return;
    const std::vector<destination*> not_back = chosen(set, [](const destination& to) {
        return awaited(to) && to.held.state == folder_state::there &&
               !board_is_there(to, look_at_folder(to.folder));
    });
    if (not_back.size() != 1)
        return;
    std::vector<destination> elsewhere;
    for (const volume& found : volumes_labelled(board_volumes(), set.label)) {
        if (std::ranges::any_of(
                set.boards,
                [&found](const destination& to) { return to.prefix == found.prefix; }) ||
            !destination_allowed(found.prefix))
            continue;
        destination there = make_destination(found.prefix, set.files);
        if (!is_working_folder(there))
            elsewhere.push_back(std::move(there));
    }
    if (elsewhere.size() == 1)
        follow_to(*not_back.front(), std::move(elsewhere.front()));
}

// Looks at every awaited board, again and again, until each has answered or `set.wait_seconds`
// have gone by: a board that is there, or took the chunk, is in the run again; one that refused it
// goes to `refused`, and one that never answered fails at `chunk`, its staged copy still to be
// removed. False when a stop signal came first.
bool await_boards(board_set& set, std::uint64_t chunk, board_state refused,
                  progress_display& progress)
{
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(set.wait_seconds);
    for (;;) {
        for (destination* to : chosen(set, awaited)) {
            board_report report;
            switch (look_for_answer(*to, report)) {
            case board_answer::none:
                break;
            case board_answer::there:
            case board_answer::took:
                to->state = board_state::in_run;
                break;
            case board_answer::refused:
            case board_answer::not_a_file:
                take_failure(set, *to, report, refused, chunk);
                break;
            case board_answer::landed_beside: // its remove line deletes the copy where it landed
                drop_as_gone(*to, board_state::dropping, chunk);
                break;
            }
        }
        follow_board_elsewhere(set);
        if (std::ranges::none_of(set.boards, awaited))
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (stop_requested())
            return false;
        if (now >= deadline)
            break;
        show_waiting(progress, std::chrono::duration<double>(now - start).count(),
                     set.wait_seconds);
        sleep_unless_stopped(look_interval);
    }
    for (destination* to : chosen(set, awaited)) {
        print("La carte n'a pas repondu en %u s : %.*s\n", set.wait_seconds,
              static_cast<int>(to->prefix.size()), to->prefix.data());
        drop(*to, board_state::dropping, chunk);
    }
    return true;
}

// The boards that failed in this step are out of the run.
void settle_drops(board_set& set)
{
    for (destination& to : set.boards) {
        if (to.state == board_state::dropping)
            to.state = board_state::out;
    }
}

// Every board still in the run fails at `chunk`.
void drop_all(board_set& set, std::uint64_t chunk)
{
    for (destination& to : set.boards) {
        if (to.state != board_state::out)
            drop(to, board_state::out, chunk);
    }
}

// A remove step, announced once: the staged copies of `staged`, then the ready files of `ready`,
// then `fail_lines`, each set of lines all at once. False when a command was interrupted.
bool run_removal(const board_set& set, const std::vector<destination*>& staged,
                 const std::vector<destination*>& ready, const std::vector<std::string>& fail_lines)
{
    if (staged.empty() && ready.empty() && fail_lines.empty())
        return true;
    print_line("effacement de fichier");
    const std::vector<std::string> steps[] = {lines_of(staged, &destination::remove_line),
                                              lines_of(ready, &destination::ready_remove_line),
                                              fail_lines};
    return std::ranges::none_of(steps, [&set](const std::vector<std::string>& lines) {
        return !lines.empty() && interrupted_any(run_step(set, lines));
    });
}

// The run stops at `chunk`, as Ctrl-C or a stop signal asks: unless the step was a removal, the
// staged copies and ready files still at the boards that are there are removed, by one remove
// step; then `message`, and every board still in the run is out, interrupted.
bool stop(board_set& set, std::uint64_t chunk, const char* message, bool removed)
{
    std::vector<destination*> staged;
    std::vector<destination*> ready;
    for (destination& to : set.boards) {
        if (removed || to.state == board_state::out)
            continue;
        if (file_kind_at(to.staged_copy) == file_kind::regular)
            staged.push_back(&to);
        if (has_ready_file(to) && file_kind_at(to.ready_path) == file_kind::regular)
            ready.push_back(&to);
    }
    run_removal(set, staged, ready, {});
    print_line(message);
    for (destination& to : set.boards) {
        if (to.state != board_state::out) {
            drop(to, board_state::out, chunk);
            to.interrupted = true;
        }
    }
    set.interrupted = true;
    return false;
}

// A remove step (see run_removal); false when the run stops there, at `chunk`: a command was
// interrupted, or a stop signal came.
bool remove_files(board_set& set, const std::vector<destination*>& staged,
                  const std::vector<destination*>& ready,
                  const std::vector<std::string>& fail_lines, std::uint64_t chunk)
{
    if (!run_removal(set, staged, ready, fail_lines) || stop_requested())
        return stop(set, chunk, interrupted_message, true);
    return true;
}

// The lines that delete the fail files that the boards show now.
std::vector<std::string> fail_file_lines(const std::vector<destination*>& boards)
{
    std::vector<std::string> lines;
    for (const destination* to : boards) {
        for (std::size_t i = 0; i < to->fail_paths.size(); ++i) {
            if (file_kind_at(to->fail_paths[i]) == file_kind::regular)
                lines.push_back(to->fail_remove_lines[i]);
        }
    }
    return lines;
}

// What an earlier run left at the board's path: a file is added to `leftovers`; anything else
// drops the board.
void find_leftover(destination& to, const std::string& path, std::vector<destination*>& leftovers)
{
    switch (file_kind_at(path)) {
    case file_kind::absent:
        break;
    case file_kind::regular:
        leftovers.push_back(&to);
        break;
    case file_kind::other:
        report_not_a_file(path);
        drop(to, board_state::out, 0);
        break;
    }
}

// What follows each board's copy of `chunk` (`sent`, in the order of `sending`): a copy that
// failed drops the board to `refused` while its folder is still there, and out of the run in this
// chunk otherwise; with --wait the board is awaited; without, its folder must still be there.
// Returns the boards whose copy failed.
std::vector<destination*> take_copies(board_set& set, const std::vector<destination*>& sending,
                                      const std::vector<command_status>& sent, std::uint64_t chunk,
                                      board_state refused)
{
    std::vector<destination*> failed_sends;
    for (std::size_t i = 0; i < sending.size(); ++i) {
        destination& to = *sending[i];
        if (sent[i] == command_status::failure && !gone_with_the_chunk(set, to)) {
            if (set.gang)
                print("Echec de l'envoi vers %.*s\n", static_cast<int>(to.prefix.size()),
                      to.prefix.data());
            const bool again = refused == board_state::retrying && folder_still_there(to);
            drop(to, again ? board_state::retrying : board_state::dropping, chunk);
            failed_sends.push_back(&to);
        } else if (set.wait_seconds > 0) {
            to.state = board_state::awaiting; // the look after the copy is the wait itself
            to.seen_away = false;
        } else {
            drop_if_gone(to, board_state::dropping, chunk);
        }
    }
    return failed_sends;
}

// One send step of `chunk` to the boards `sending`, its `attempt` (0 for the first): the copies
// all at once, what each board says of it, and the remove lines of every board sent the chunk. A
// board that refuses the chunk, or whose copy fails, is to get it again while `set.retries`
// allows. False when a command was interrupted.
bool send_step(board_set& set, const std::vector<destination*>& sending, std::uint64_t chunk,
               unsigned attempt, progress_display& progress)
{
    const board_state refused =
        attempt < set.retries ? board_state::retrying : board_state::dropping;
    if (stop_requested()) // no copy line starts once a stop signal came
        return stop(set, chunk, interrupted_message, false);
    print_line("envoi de fichier");
    print_line("attente fin de transfert");
    const std::vector<command_status> sent =
        run_step(set, lines_of(sending, &destination::send_line));
    if (interrupted_any(sent) || stop_requested())
        return stop(set, chunk, set.gang ? interrupted_message : send_failed, false);
    const std::vector<destination*> failed_sends = take_copies(set, sending, sent, chunk, refused);
    for (destination* to : sending) {
        if (to_be_removed(*to) && !awaited(*to))
            board_says_nothing(set, *to, refused, chunk);
    }
    if (!await_boards(set, chunk, refused, progress))
        return stop(set, chunk, interrupted_message, false);
    std::vector<destination*> removed;
    std::ranges::copy_if(sending, std::back_inserter(removed),
                         [](const destination* to) { return to_be_removed(*to); });
    std::vector<destination*> ready;
    std::ranges::copy_if(removed, std::back_inserter(ready),
                         [](const destination* to) { return has_ready_file(*to); });
    if (!remove_files(set, removed, ready, fail_file_lines(chosen(set, retrying)), chunk))
        return false;
    for (const destination* to : failed_sends) {
        if (!set.gang && to->state == board_state::dropping)
            print_line(send_failed);
    }
    settle_drops(set);
    return true;
}

// The boards that get `chunk` again, for their `attempt`-th time, each announced: those that
// refused it or whose copy failed, once their refusal is gone. A fail file still there after its
// remove line would make the next answer the same as this one: the board fails at `chunk`, unless,
// with --wait, it went away before it answered (it shows its last answer until its next file): its
// next answer is then read only once it was seen away again.
std::vector<destination*> boards_to_send_again(board_set& set, std::uint64_t chunk,
                                               unsigned attempt)
{
    std::vector<destination*> again;
    for (destination* to : chosen(set, retrying)) {
        const bool kept = board_failure(*to).kind != file_kind::absent;
        if (kept && !(set.wait_seconds > 0 && to->seen_away)) {
            drop(*to, board_state::out, chunk);
            continue;
        }
        to->kept_refusal = kept;
        ++to->retries;
        to->state = board_state::in_run;
        if (set.gang)
            print("Nouvel essai %u/%u : %s\n", attempt, set.retries, to->prefix.c_str());
        else
            print("Nouvel essai %u/%u\n", attempt, set.retries);
        again.push_back(to);
    }
    return again;
}

} // namespace

std::size_t boards_in_run(const board_set& set)
{
    return static_cast<std::size_t>(std::ranges::count_if(set.boards, in_run));
}

bool prepare_boards(board_set& set, progress_display& progress)
{
    for (destination& to : set.boards) {
        hold_folder(to);
        if (set.wait_seconds > 0 && to.held.state != folder_state::there)
            to.state = board_state::awaiting;
    }
    if (!await_boards(set, 0, board_state::dropping, progress))
        return stop(set, 0, interrupted_message, false);
    std::vector<destination*> staged;
    std::vector<destination*> ready;
    for (destination* to : chosen(set, in_run)) {
        if (!board_says_nothing(set, *to, board_state::out, 0))
            continue;
        find_leftover(*to, to->staged_copy, staged);
        if (in_run(*to) && has_ready_file(*to))
            find_leftover(*to, to->ready_path, ready);
    }
    settle_drops(set);
    std::erase_if(staged, [](const destination* to) { return !in_run(*to); });
    return remove_files(set, staged, ready, {}, 0) && boards_in_run(set) > 0;
}

bool deliver_chunk(board_set& set, std::uint64_t chunk, progress_display& progress)
{
    for (destination* to : chosen(set, in_run))
        drop_if_gone(*to, board_state::out, chunk);
    std::vector<destination*> sending = chosen(set, in_run);
    for (unsigned attempt = 0; !sending.empty(); ++attempt) {
        if (!send_step(set, sending, chunk, attempt, progress))
            return false;
        sending = boards_to_send_again(set, chunk, attempt + 1);
    }
    return boards_in_run(set) > 0;
}

bool stop_boards(board_set& set, std::uint64_t chunk)
{
    return stop(set, chunk, interrupted_message, false);
}

void give_up_boards(board_set& set, std::uint64_t chunk)
{
    drop_all(set, chunk);
}

bool end_boards(board_set& set, std::uint64_t chunk, bool complete)
{
    if (!complete)
        drop_all(set, chunk);
    const std::size_t programmed = boards_in_run(set);
    if (set.gang) {
        print("Bilan : %zu cartes sur %zu programmees\n", programmed, set.boards.size());
        for (const destination& to : set.boards) {
            if (in_run(to))
                print("%s : ok\n", to.found_at.c_str());
            else
                print("%s : echec au morceau %llu\n", to.found_at.c_str(),
                      static_cast<unsigned long long>(to.failed_chunk));
        }
    }
    return programmed == set.boards.size();
}
