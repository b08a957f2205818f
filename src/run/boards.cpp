// The board loop. A single run is a set of one board whose messages name no board, and that stops
// at its first failure as every run does. Each board moves through its states (see board_state)
// on what the world tells: a copy or removal that ended, a look at its folder, the clock.
#include "run/boards.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>

namespace
{

using clock = board_world::clock;

bool in_run(const destination& to)
{
    return to.standing.state == board_state::in_run;
}

bool awaited_board(const destination& to)
{
    return to.standing.state == board_state::awaiting;
}

bool retrying(const destination& to)
{
    return to.standing.state == board_state::retrying;
}

// A board that gets this step's remove line: one in the run, or one that failed in this chunk.
bool to_be_removed(const destination& to)
{
    return to.standing.state != board_state::out;
}

bool has_ready_file(const destination& to)
{
    return !to.ready_path.empty();
}

// Every change of a board's state goes through here (its moves are listed with board_state): a
// board that fails (retrying, dropping, out) has failed at `chunk`; one in the run or awaited keeps
// the chunk it failed at last, which is read only once it is out.
void change_state(destination& to, board_state next, std::uint64_t chunk)
{
    to.standing.state = next;
    if (next != board_state::in_run && next != board_state::awaiting)
        to.standing.failed_chunk = chunk;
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

board_event event(event_kind kind, const destination& to, std::string text = {},
                  std::uint64_t number = 0)
{
    return {kind, to.prefix, std::move(text), number, 0};
}

// A file of a board to remove.
struct removal {
    const destination* board = nullptr;
    std::string path;
};

// The removals of one path of each of the boards: `path` names it.
std::vector<removal> removals_of(const std::vector<destination*>& boards,
                                 std::string destination::*path)
{
    std::vector<removal> removals;
    removals.reserve(boards.size());
    std::ranges::transform(boards, std::back_inserter(removals), [path](const destination* to) {
        return removal{to, to->*path};
    });
    return removals;
}

// Starts the removals all at once and waits until each has ended. True when none was interrupted.
bool remove_all(board_world& world, const std::vector<removal>& removals)
{
    std::vector<command_id> running;
    running.reserve(removals.size());
    std::ranges::transform(removals, std::back_inserter(running), [&world](const removal& file) {
        return world.start_remove(*file.board, file.path);
    });
    bool interrupted = false;
    while (!running.empty()) {
        for (const ended_command& ended : world.wait_for_commands(clock::time_point::max())) {
            std::erase(running, ended.id);
            interrupted = interrupted || ended.status == command_status::interrupted;
        }
    }
    return !interrupted;
}

// What a fail file found says: the board refused the chunk, or its path is not a file.
board_event failure_event(const destination& to, const board_report& report)
{
    return report.kind == file_kind::regular
               ? event(event_kind::refused, to, report.line)
               : board_event{event_kind::not_a_file, {}, report.path, 0, 0};
}

// Drops the board whose fail file a look found: to `refused` (at `chunk`) when it is a file, and
// out of the run at once when the path is not a file. The event that tells it.
board_event take_failure(destination& to, const board_report& report, board_state refused,
                         std::uint64_t chunk)
{
    change_state(to, report.kind == file_kind::regular ? refused : board_state::out, chunk);
    return failure_event(to, report);
}

// Reads the board's fail files: drops the board (see take_failure) when one is there, and tells
// it. True when none is.
bool drop_on_fail_file(board_world& world, destination& to, board_state refused,
                       std::uint64_t chunk)
{
    const board_report report = board_failure(world, to);
    if (report.kind == file_kind::absent)
        return true;
    world.tell(take_failure(to, report, refused, chunk));
    return false;
}

// With --wait, a board that goes away once it has a file may take its folder with it before the
// copy's sync has run, which then fails. Such a board is awaited when it answers by a ready file,
// which tells that it took the chunk; the staged copy's absence alone would not tell that from a
// copy that failed.
bool gone_with_the_chunk(board_world& world, const board_set& set, const destination& to)
{
    return set.wait_seconds > 0 && has_ready_file(to) && !folder_still_there(world, to);
}

// The board's destination made anew (`moved`) where it came back: its staged copy, its command
// lines and the file system it is held to are there from now on, and its answer is read there.
board_event follow_to(board_world& world, destination& to, destination moved)
{
    board_event followed = event(event_kind::followed, to, moved.prefix);
    moved.found_at = to.found_at;
    moved.standing.state = to.standing.state;
    moved.standing.retries = to.standing.retries;
    moved.standing.kept_refusal = to.standing.kept_refusal;
    moved.standing.deadline = to.standing.deadline;
    hold_folder(world, moved);
    moved.standing.disk = to.standing.disk; // compared with the disk where it came back
    moved.standing.serial_shared = to.standing.serial_shared;
    moved.standing.seen_away = true; // it came back on a mount of its own
    to = std::move(moved);
    return followed;
}

// The boards of the run whose folder was seen and whose board is not there now: one awaited is
// back once its folder is there again; any other only with the disk it was held on (another
// disk at its folder may be another board of the run come back there).
std::vector<destination*> boards_not_back(board_world& world, board_set& set)
{
    return chosen(set, [&world](const destination& to) {
        if (to.standing.held.state != folder_state::there)
            return false;
        const folder_look look = world.look_at_folder(to.folder);
        return !board_is_there(to, look) ||
               (!awaited_board(to) && !same_disk(to.standing.held, look));
    });
}

// The drives with the run's label that no board of the run holds, but those known to be others.
std::vector<destination> drives_elsewhere(board_world& world, const board_set& set)
{
    std::vector<destination> elsewhere;
    for (destination& there : world.labelled_boards(set.label, set.files)) {
        if (std::ranges::none_of(
                set.boards,
                [&there](const destination& to) { return to.prefix == there.prefix; }) &&
            std::ranges::find(set.other_drives, there.prefix) == set.other_drives.end())
            elsewhere.push_back(std::move(there));
    }
    return elsewhere;
}

// With every board of a run found by its label there, each drive with the label that no board
// holds is another: noted, so that a board that leaves is never taken for it.
void note_other_drives(board_world& world, board_set& set)
{
    if (set.label.empty() || !boards_not_back(world, set).empty())
        return;
    for (destination& other : drives_elsewhere(world, set))
        set.other_drives.push_back(std::move(other.prefix));
}

// A board found by its label that went away may come back at another mount point (a desktop that
// finds the old mount point's folder still there mounts it beside). When the pairing is the only
// one possible, exactly one board of the run not back, which is awaited, and exactly one volume
// with the label that no board of the run holds and that was not there while every board was,
// that volume is the board. A board not back that is no longer awaited (it timed out, or failed)
// may be that volume as well. The event that tells it, if it is followed.
std::vector<board_event> follow_board_elsewhere(board_world& world, board_set& set)
{
    if (set.label.empty())
        return {};
    const std::vector<destination*> not_back = boards_not_back(world, set);
    std::vector<destination> elsewhere;
    if (not_back.empty()) {
        for (destination& other : drives_elsewhere(world, set))
            set.other_drives.push_back(std::move(other.prefix));
        return {};
    }
    if (not_back.size() != 1 || !awaited_board(*not_back.front()))
        return {};
    elsewhere = drives_elsewhere(world, set);
    if (elsewhere.size() != 1)
        return {};
    return {follow_to(world, *not_back.front(), std::move(elsewhere.front()))};
}

// The boards awaited, in a step or before the first chunk: the chunk (0 before the first), where a
// board that refuses it goes, the boards awaited since their copy ended, those that never
// answered, and when they are looked at. In a step, what follows each copy is told before any
// answer: the answers that come meanwhile are held until then.
struct awaited_boards {
    std::uint64_t chunk = 0;
    board_state refused = board_state::dropping;
    bool told = true;              // what comes before the answers was told: each is told at once
    std::vector<board_event> held; // the answers, until then
    std::vector<destination*> answering; // awaited since their copy ended
    std::vector<destination*> timed_out;
    clock::time_point since = clock::time_point::max();      // when the first was awaited
    clock::time_point next_round = clock::time_point::max(); // when they are next looked at
};

// A step in progress: the boards sent the chunk (in the order of the run), the copies still
// running, the stop that came, the boards awaited, and what the step tells once every copy has
// ended. What follows each copy is told in the order of the boards, once they all ended, before
// any answer: the failures of the copies and the boards gone, then the fail files read; and the
// boards that never answered are told last, in the order of the run.
struct step {
    std::vector<destination*> sending;
    awaited_boards awaited;
    std::size_t copies = 0;       // still running
    bool stopped_in_copy = false; // a copy was interrupted, or a stop signal came meanwhile
    std::vector<destination*> failed_sends;
    std::vector<destination*> gone; // without --wait, not there when their copy ended
};

// Tells the event now, or holds it until what comes before the answers is told.
void tell_in_order(board_world& world, awaited_boards& awaited, board_event told)
{
    if (awaited.told)
        world.tell(told);
    else
        awaited.held.push_back(std::move(told));
}

// The board's answer is awaited from now on, for `set.wait_seconds` at the most.
void await_from_now(board_world& world, const board_set& set, awaited_boards& awaited,
                    destination& to)
{
    change_state(to, board_state::awaiting, awaited.chunk);
    to.standing.seen_away = false;
    awaited.answering.push_back(&to);
    const clock::time_point now = world.now();
    to.standing.deadline = now + std::chrono::seconds(set.wait_seconds);
    awaited.since = std::min(awaited.since, now);
    awaited.next_round = std::min(awaited.next_round, now + look_interval);
}

// True when another board of the run was held with the serial number.
bool serial_of_another(const board_set& set, const destination& to, const std::string& serial)
{
    return std::ranges::any_of(set.boards, [&](const destination& other) {
        return &other != &to && other.standing.disk.serial == serial;
    });
}

// A serial number that two boards of the run were held with tells neither apart: both are marked.
void mark_shared_serials(board_set& set)
{
    for (destination& to : set.boards) {
        if (!to.standing.disk.serial.empty() && serial_of_another(set, to, to.standing.disk.serial))
            to.standing.serial_shared = true;
    }
}

// Looks once at an awaited board: one that is there, or took the chunk, is in the run again (but
// one that came as the folder of another board of the run, which is out); one that refused it
// goes to `awaited.refused`; one whose copy landed on the machine's own disk is gone, its remove
// line deleting the copy where it landed; one whose time is over did not answer; one back as
// another board (another disk's serial number, which no other board of the run was held with) is
// out, and nothing more is sent to it: what is there is not the board that took the chunks.
void look_at(board_world& world, board_set& set, awaited_boards& awaited, destination& to)
{
    board_report report;
    switch (look_for_answer(world, to, report)) {
    case board_answer::there:
        // A board plugged in after the start may be one of the run's boards by another name.
        to.standing.identity = world.identify_folder(to.folder);
        mark_shared_serials(set);
        if (to.standing.identity.there &&
            std::ranges::any_of(set.boards, [&to](const destination& other) {
                return &other != &to && other.standing.state != board_state::out &&
                       other.standing.identity == to.standing.identity;
            })) {
            change_state(to, board_state::out, awaited.chunk);
            tell_in_order(world, awaited, event(event_kind::duplicate, to));
            break;
        }
        change_state(to, board_state::in_run, awaited.chunk);
        break;
    case board_answer::none:
        if (world.now() >= to.standing.deadline) {
            change_state(to, board_state::dropping, awaited.chunk);
            awaited.timed_out.push_back(&to);
        }
        break;
    case board_answer::took:
        change_state(to, board_state::in_run, awaited.chunk);
        break;
    case board_answer::refused:
    case board_answer::not_a_file:
        tell_in_order(world, awaited, take_failure(to, report, awaited.refused, awaited.chunk));
        break;
    case board_answer::landed_beside:
        change_state(to, board_state::dropping, awaited.chunk);
        tell_in_order(world, awaited, event(event_kind::gone, to));
        break;
    case board_answer::replaced:
        if (serial_of_another(set, to, report.line)) {
            // One of the run's serial numbers: it tells no board apart, and the answer is read.
            to.standing.serial_shared = true;
            look_at(world, set, awaited, to);
            break;
        }
        change_state(to, board_state::out, awaited.chunk);
        tell_in_order(
            world, awaited,
            event(event_kind::replaced, to, to.standing.disk.serial + '\n' + report.line));
        break;
    }
}

// Once its time has come, one round of looks: each awaited board looked at, and a board found by
// its label followed where it came back.
void look_round(board_world& world, board_set& set, awaited_boards& awaited)
{
    if (world.now() < awaited.next_round)
        return;
    for (destination* to : chosen(set, awaited_board))
        look_at(world, set, awaited, *to);
    for (const board_event& followed : follow_board_elsewhere(world, set))
        tell_in_order(world, awaited, followed);
    awaited.next_round = world.now() + look_interval;
}

// How long the boards' answers have been awaited, for the progress line.
void tell_waiting(board_world& world, const board_set& set, const awaited_boards& awaited)
{
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(world.now() - awaited.since);
    world.tell({event_kind::waiting,
                {},
                {},
                static_cast<std::uint64_t>(waited.count()),
                set.wait_seconds});
}

// What follows the board's copy, once it ended: a copy that failed drops the board to
// `refused` while its folder is still there, and out of the run in this chunk otherwise; with
// --wait the board is awaited from now.
void take_copy(board_world& world, board_set& set, step& current, destination& to,
               command_status status)
{
    to.standing.copying = false;
    --current.copies;
    const std::uint64_t chunk = current.awaited.chunk;
    if (status == command_status::interrupted || world.stop_requested()) {
        current.stopped_in_copy = true;
    } else if (status == command_status::failure && !gone_with_the_chunk(world, set, to)) {
        const bool again =
            current.awaited.refused == board_state::retrying && folder_still_there(world, to);
        change_state(to, again ? board_state::retrying : board_state::dropping, chunk);
        current.failed_sends.push_back(&to);
    } else if (set.wait_seconds > 0) {
        await_from_now(world, set, current.awaited, to);
        look_at(world, set, current.awaited, to);
    } else if (!folder_still_there(world, to)) {
        // Looked at as its copy ends: a drive that comes back with the same device before the
        // other copies have ended would look there again.
        change_state(to, board_state::dropping, chunk);
        current.gone.push_back(&to);
    }
}

// Once every copy has ended: in the order of the boards, each failed copy (in a gang) and each
// board gone without --wait; then the fail files of the boards not awaited; then the answers held.
void tell_copies(board_world& world, const board_set& set, step& current)
{
    awaited_boards& awaited = current.awaited;
    awaited.told = true;
    const bool stopping = current.stopped_in_copy || world.stop_requested();
    // (A run stopped in its copies tells none of them. Neither list is copied.)
    const std::vector<destination*> none;
    const std::vector<destination*>& boards_told = stopping ? none : current.sending;
    for (destination* to : boards_told) {
        if (std::ranges::find(current.failed_sends, to) != current.failed_sends.end()) {
            if (set.gang)
                world.tell(event(event_kind::send_failed_to, *to));
        } else if (std::ranges::find(current.gone, to) != current.gone.end()) {
            world.tell(event(event_kind::gone, *to));
        } else if (set.wait_seconds == 0 && in_run(*to) && !folder_still_there(world, *to)) {
            change_state(*to, board_state::dropping, awaited.chunk);
            world.tell(event(event_kind::gone, *to));
        }
    }
    for (destination* to : boards_told) {
        if (to_be_removed(*to) &&
            std::ranges::find(awaited.answering, to) == awaited.answering.end())
            drop_on_fail_file(world, *to, awaited.refused, awaited.chunk);
    }
    for (const board_event& answer : awaited.held)
        world.tell(answer);
    awaited.held.clear();
}

// Takes the copies that ended, and once the last has, tells what followed them.
void take_ended(board_world& world, board_set& set, step& current,
                const std::vector<ended_command>& ended)
{
    for (const ended_command& command : ended) {
        const auto copied =
            std::ranges::find_if(current.sending, [&command](const destination* to) {
                return to->standing.copying && to->standing.copy == command.id;
            });
        if (copied != current.sending.end())
            take_copy(world, set, current, **copied, command.status);
    }
    if (current.copies == 0 && !current.awaited.told)
        tell_copies(world, set, current);
}

// Runs the step until every copy has ended and every awaited board has answered or dropped: the
// copies' ends are taken as they come, and the awaited boards looked at every look_interval. False
// when the run stops there (Ctrl-C, a stop signal), once the copies have ended.
bool settle_step(board_world& world, board_set& set, step& current)
{
    for (;;) {
        look_round(world, set, current.awaited);
        const bool awaiting = std::ranges::any_of(set.boards, awaited_board);
        if (current.copies == 0 && (current.stopped_in_copy || world.stop_requested()))
            return false;
        if (current.copies == 0 && !awaiting)
            return true;
        if (awaiting)
            tell_waiting(world, set, current.awaited);
        take_ended(world, set, current,
                   world.wait_for_commands(awaiting ? current.awaited.next_round
                                                    : clock::time_point::max()));
    }
}

// The boards that never answered, in the order of the run.
void tell_timeouts(board_world& world, const board_set& set, const awaited_boards& awaited)
{
    for (const destination& to : set.boards) {
        if (std::ranges::find(awaited.timed_out, &to) != awaited.timed_out.end())
            world.tell(event(event_kind::no_answer, to, {}, set.wait_seconds));
    }
}

// The boards that failed in this step are out of the run.
void settle_drops(board_set& set)
{
    for (destination& to : set.boards) {
        if (to.standing.state == board_state::dropping)
            change_state(to, board_state::out, to.standing.failed_chunk);
    }
}

// A remove step, announced once: the staged copies of `staged`, then the ready files of `ready`,
// then the fail files `fails`, each set all at once. False when a command was interrupted.
bool run_removal(board_world& world, const std::vector<destination*>& staged,
                 const std::vector<destination*>& ready, const std::vector<removal>& fails)
{
    if (staged.empty() && ready.empty() && fails.empty())
        return true;
    world.tell({event_kind::removing, {}, {}, 0, 0});
    const std::vector<removal> steps[] = {removals_of(staged, &destination::staged_copy),
                                          removals_of(ready, &destination::ready_path), fails};
    return std::ranges::all_of(steps, [&world](const std::vector<removal>& removals) {
        return removals.empty() || remove_all(world, removals);
    });
}

// The run stops at `chunk`, as Ctrl-C or a stop signal asks: unless the step was a removal, the
// staged copies and ready files still at the boards that are there are removed, by one remove
// step; then the run tells it stopped (`told`), and every board still in the run is out,
// interrupted.
bool stop(board_world& world, board_set& set, std::uint64_t chunk, event_kind told, bool removed)
{
    std::vector<destination*> staged;
    std::vector<destination*> ready;
    for (destination& to : set.boards) {
        if (removed || to.standing.state == board_state::out)
            continue;
        if (file_kind_at(world, to.staged_copy) == file_kind::regular)
            staged.push_back(&to);
        if (has_ready_file(to) && file_kind_at(world, to.ready_path) == file_kind::regular)
            ready.push_back(&to);
    }
    run_removal(world, staged, ready, {});
    world.tell({told, {}, {}, 0, 0});
    for (destination& to : set.boards) {
        if (to.standing.state != board_state::out) {
            change_state(to, board_state::out, chunk);
            to.standing.interrupted = true;
        }
    }
    set.interrupted = true;
    return false;
}

// A remove step (see run_removal); false when the run stops there, at `chunk`: a command was
// interrupted, or a stop signal came.
bool remove_files(board_world& world, board_set& set, const std::vector<destination*>& staged,
                  const std::vector<destination*>& ready, const std::vector<removal>& fails,
                  std::uint64_t chunk)
{
    if (!run_removal(world, staged, ready, fails) || world.stop_requested())
        return stop(world, set, chunk, event_kind::interrupted, true);
    return true;
}

// The removals of the fail files that the boards show now.
std::vector<removal> fail_file_removals(board_world& world, const std::vector<destination*>& boards)
{
    std::vector<removal> removals;
    for (const destination* to : boards) {
        for (const std::string& path : to->fail_paths) {
            if (file_kind_at(world, path) == file_kind::regular)
                removals.push_back({to, path});
        }
    }
    return removals;
}

// What an earlier run left at the board's path: a file is added to `leftovers`; anything else
// drops the board.
void find_leftover(board_world& world, destination& to, const std::string& path,
                   std::vector<destination*>& leftovers)
{
    switch (file_kind_at(world, path)) {
    case file_kind::absent:
        break;
    case file_kind::regular:
        leftovers.push_back(&to);
        break;
    case file_kind::other:
        world.tell({event_kind::not_a_file, {}, path, 0, 0});
        change_state(to, board_state::out, 0);
        break;
    }
}

// Starts the step: the copies of its chunk to the boards sent it, all at once, announced once.
// False when a stop signal came first (no copy line starts once one came): the run stops.
bool start_copies(board_world& world, board_set& set, step& current)
{
    const std::uint64_t chunk = current.awaited.chunk;
    if (world.stop_requested())
        return stop(world, set, chunk, event_kind::interrupted, false);
    world.tell({event_kind::sending, {}, {}, 0, 0});
    for (destination* to : current.sending) {
        to->standing.copy = world.start_copy(*to, chunk);
        to->standing.copying = true;
    }
    current.copies = current.sending.size();
    return true;
}

// Ends the step once it is settled: the boards that never answered told, the remove lines of
// every board sent the chunk that is still to be removed (and the fail files of the boards to get
// it again), the failed copy of a single run told, and the boards that failed in it out. False
// when the run stops.
bool end_step(board_world& world, board_set& set, step& current)
{
    const std::uint64_t chunk = current.awaited.chunk;
    tell_timeouts(world, set, current.awaited);
    std::vector<destination*> removed;
    std::ranges::copy_if(current.sending, std::back_inserter(removed),
                         [](const destination* to) { return to_be_removed(*to); });
    std::vector<destination*> ready;
    std::ranges::copy_if(removed, std::back_inserter(ready),
                         [](const destination* to) { return has_ready_file(*to); });
    if (!remove_files(world, set, removed, ready, fail_file_removals(world, chosen(set, retrying)),
                      chunk))
        return false;
    for (const destination* to : current.failed_sends) {
        if (!set.gang && to->standing.state == board_state::dropping)
            world.tell({event_kind::send_failed, {}, {}, 0, 0});
    }
    settle_drops(set);
    return true;
}

// One send step of `chunk` to the boards `sending`, its `attempt` (0 for the first): the copies
// all at once, each board's answer awaited from the end of its own copy, and the remove lines of
// every board sent the chunk once all have answered or dropped. A board that refuses the chunk,
// or whose copy fails, is to get it again while `set.retries` allows. False when the run stops.
bool send_step(board_world& world, board_set& set, const std::vector<destination*>& sending,
               std::uint64_t chunk, unsigned attempt)
{
    step current;
    current.sending = sending;
    current.awaited.chunk = chunk;
    current.awaited.refused = attempt < set.retries ? board_state::retrying : board_state::dropping;
    current.awaited.told = false; // none awaited before its copy ended
    note_other_drives(world, set);
    if (!start_copies(world, set, current))
        return false;
    if (!settle_step(world, set, current)) {
        const bool told_failed = current.stopped_in_copy && !set.gang;
        return stop(world, set, chunk,
                    told_failed ? event_kind::send_failed : event_kind::interrupted, false);
    }
    return end_step(world, set, current);
}

// The boards that get `chunk` again, for their `attempt`-th time, each announced: those that
// refused it or whose copy failed, once their refusal is gone. A fail file still there after its
// remove line would make the next answer the same as this one: the board fails at `chunk`, unless,
// with --wait, it went away before it answered (it shows its last answer until its next file): its
// next answer is then read only once it was seen away again.
std::vector<destination*> boards_to_send_again(board_world& world, board_set& set,
                                               std::uint64_t chunk, unsigned attempt)
{
    std::vector<destination*> again;
    for (destination* to : chosen(set, retrying)) {
        if (!folder_still_there(world, *to)) { // it left during the remove lines: never retried
            world.tell(event(event_kind::gone, *to));
            change_state(*to, board_state::out, chunk);
            continue;
        }
        const bool kept = board_failure(world, *to).kind != file_kind::absent;
        if (kept && !(set.wait_seconds > 0 && to->standing.seen_away)) {
            change_state(*to, board_state::out, chunk);
            continue;
        }
        to->standing.kept_refusal = kept;
        ++to->standing.retries;
        change_state(*to, board_state::in_run, chunk);
        world.tell({event_kind::retry, to->prefix, {}, attempt, set.retries});
        again.push_back(to);
    }
    return again;
}

// The wait before the first chunk: each board's folder noted and, with --wait, each board whose
// folder is not there yet awaited (looked at once at once, then every look_interval) until it
// comes or its time is over. False when a stop signal came meanwhile.
bool await_folders(board_world& world, board_set& set)
{
    awaited_boards awaited;
    awaited.next_round = clock::time_point::min(); // the first round at once
    for (destination& to : set.boards) {
        hold_folder(world, to);
        if (set.wait_seconds > 0 && to.standing.held.state != folder_state::there && in_run(to))
            await_from_now(world, set, awaited, to);
    }
    mark_shared_serials(set);
    for (;;) {
        look_round(world, set, awaited);
        const bool awaiting = std::ranges::any_of(set.boards, awaited_board);
        if (world.stop_requested())
            return false;
        if (!awaiting)
            break;
        tell_waiting(world, set, awaited);
        world.wait_for_commands(awaited.next_round); // no command line runs: a wait for the clock
    }
    tell_timeouts(world, set, awaited);
    return true;
}

} // namespace

void leave_run(destination& board, std::uint64_t chunk)
{
    change_state(board, board_state::out, chunk);
}

std::size_t boards_in_run(const board_set& set)
{
    return static_cast<std::size_t>(std::ranges::count_if(set.boards, in_run));
}

bool prepare_boards(board_world& world, board_set& set)
{
    if (!await_folders(world, set))
        return stop(world, set, 0, event_kind::interrupted, false);
    std::vector<destination*> staged;
    std::vector<destination*> ready;
    for (destination* to : chosen(set, in_run)) {
        if (!drop_on_fail_file(world, *to, board_state::out, 0))
            continue;
        find_leftover(world, *to, to->staged_copy, staged);
        if (in_run(*to) && has_ready_file(*to))
            find_leftover(world, *to, to->ready_path, ready);
    }
    settle_drops(set);
    std::erase_if(staged, [](const destination* to) { return !in_run(*to); });
    return remove_files(world, set, staged, ready, {}, 0) && boards_in_run(set) > 0;
}

bool deliver_chunk(board_world& world, board_set& set, std::uint64_t chunk)
{
    for (destination* to : chosen(set, in_run)) {
        if (!folder_still_there(world, *to)) {
            world.tell(event(event_kind::gone, *to));
            change_state(*to, board_state::out, chunk);
        }
    }
    std::vector<destination*> sending = chosen(set, in_run);
    for (unsigned attempt = 0; !sending.empty(); ++attempt) {
        if (!send_step(world, set, sending, chunk, attempt))
            return false;
        sending = boards_to_send_again(world, set, chunk, attempt + 1);
    }
    return boards_in_run(set) > 0;
}

bool stop_boards(board_world& world, board_set& set, std::uint64_t chunk)
{
    return stop(world, set, chunk, event_kind::interrupted, false);
}

void give_up_boards(board_set& set, std::uint64_t chunk)
{
    for (destination& to : set.boards) {
        if (to.standing.state != board_state::out)
            change_state(to, board_state::out, chunk);
    }
}

bool end_boards(board_world& world, board_set& set, std::uint64_t chunk, bool complete)
{
    if (!complete)
        give_up_boards(set, chunk);
    const std::size_t programmed = boards_in_run(set);
    if (set.gang) {
        world.tell({event_kind::summary, {}, {}, programmed, set.boards.size()});
        for (const destination& to : set.boards) {
            if (in_run(to))
                world.tell({event_kind::board_ok, to.found_at, {}, 0, 0});
            else
                world.tell(
                    {event_kind::board_failed, to.found_at, {}, to.standing.failed_chunk, 0});
        }
    }
    return programmed == set.boards.size();
}
