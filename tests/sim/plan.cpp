// Draws a run: its options, fitted to its boards most of the time as a user fits them, and each
// board's behaviour, its timings and at most one fault.
#include "plan.hpp"

#include "random.hpp"

#include <algorithm>
#include <cctype>

namespace
{

bool same_name(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::toupper(static_cast<unsigned char>(x)) ==
               std::toupper(static_cast<unsigned char>(y));
    });
}

sim_ms drawn_ms(random_source& r, std::uint64_t low, std::uint64_t high)
{
    return sim_ms(static_cast<sim_ms::rep>(between(r, low, high)));
}

// The kind of board a run is for: how it answers and whether it goes away after each file.
board_plan draw_kind(random_source& r)
{
    board_plan board;
    board.kind = static_cast<board_kind>(between(r, 0, 2));
    if (board.kind == board_kind::windows)
        board.away = static_cast<away_folder>(between(r, 0, 2));
    else
        board.away = static_cast<away_folder>(between(r, 0, 1));
    switch (between(r, 0, 3)) {
    case 0: // a programmer that keeps the file
        board.answer = answer_kind::keep;
        break;
    case 1: // a bootloader that goes away, the file gone when it is back
        board.answer = answer_kind::gone;
        board.leaves = true;
        break;
    case 2: // a bootloader that renames the file, away or not
        board.answer = answer_kind::rename;
        board.leaves = chance(r, 70);
        break;
    default: // something else: a board that deletes files, or keeps them and goes away
        board.answer = chance(r, 50) ? answer_kind::drop_unread : answer_kind::gone;
        board.leaves = board.answer != answer_kind::drop_unread && chance(r, 50);
        break;
    }
    return board;
}

// The board's timings and its fault, for a run of `chunks` chunks.
board_plan draw_board(random_source& r, board_plan board, std::uint64_t chunks)
{
    board.copy_time = chance(r, 15) ? drawn_ms(r, 500, 3000) : drawn_ms(r, 5, 80);
    // A FUSE board (and one under Wine) answers in the close that gave it the file, and is gone
    // before the close returns; one on the real kernel leaves some time after the file.
    board.leave_delay = board.kind == board_kind::kernel ? drawn_ms(r, 0, 400) : sim_ms(0);
    board.unmount_delay = board.kind == board_kind::kernel ? drawn_ms(r, 10, 500) : sim_ms(0);
    board.away_time = chance(r, 10) ? drawn_ms(r, 20, 120) : drawn_ms(r, 120, 2500);
    board.answer_delay = board.kind == board_kind::fuse ? sim_ms(0) : drawn_ms(r, 0, 300);
    if (chance(r, 40)) {
        board.fault = static_cast<board_fault>(between(r, 1, 18));
        board.fault_chunk = between(r, 1, chunks);
        board.late_by = drawn_ms(r, 50, 4000);
    }
    board.new_disk_on_return = board.kind == board_kind::kernel && chance(r, 20);
    return board;
}

// Options fitted to boards of the kind: what the README's table of boards that go away says.
void fit_options(random_source& r, run_plan& plan, const board_plan& kind)
{
    const unsigned waits[] = {2, 3, 5, 10, 30};
    if (kind.leaves || kind.answer == answer_kind::rename)
        plan.wait_seconds = waits[between(r, 0, 4)];
    if (kind.answer == answer_kind::rename) {
        plan.ready_file = chance(r, 80) ? "FIC1.RDY" : "fic1.rdy";
        plan.fail_files = {"FIC1.ERR"};
        if (chance(r, 30))
            plan.fail_files.emplace_back("FIC1.NOT");
    } else if (chance(r, 70)) {
        plan.fail_files = {"FAIL.TXT"};
    }
}

void draw_options(random_source& r, run_plan& plan)
{
    const unsigned waits[] = {1, 2, 3, 5, 30};
    if (chance(r, 50))
        plan.wait_seconds = waits[between(r, 0, 4)];
    if (chance(r, 30))
        plan.ready_file = "FIC1.RDY";
    const char* const names[] = {"FAIL.TXT", "FIC1.ERR", "FIC1.NOT"};
    for (const char* name : names) {
        if (chance(r, 40))
            plan.fail_files.emplace_back(name);
    }
}

// A board of a run found by its label: none on a Windows drive (whose letter stays), none plugged
// in late or moved by a fault (the session finds the boards there at the start), and each going
// away after each file only where the scene makes it a mover.
board_plan label_board(board_plan board, bool mover, const run_plan& plan)
{
    if (board.kind == board_kind::windows) {
        board.kind = board_kind::fuse;
        board.away = away_folder::removed;
        board.answer_delay = sim_ms(0);
        board.leave_delay = sim_ms(0);
        board.unmount_delay = sim_ms(0);
    }
    if (board.fault == board_fault::late || board.fault == board_fault::unplugged ||
        board.fault == board_fault::never_back || board.fault == board_fault::leaves_on_file ||
        board.fault == board_fault::leaves_at_copy || board.fault == board_fault::back_at_once ||
        board.fault == board_fault::pulled_in_read || board.fault == board_fault::leaves_on_cleared)
        board.fault = board_fault::none;
    board.leaves = mover;
    if (mover) { // answering as the options await, away long enough to be seen
        board.away = away_folder::bare;
        board.answer = plan.ready_file.empty() ? answer_kind::gone : answer_kind::rename;
        board.away_time = std::max(board.away_time, sim_ms(150));
    }
    return board;
}

// With --wait, some runs find their boards by a label: the scene and the boards fitted to it.
void draw_labels(random_source& r, run_plan& plan)
{
    if (plan.wait_seconds == 0 || !chance(r, 25))
        return;
    plan.label = chance(r, 50) ? "DFU" : "dfu";
    plan.scene = label_scene::one_mover;
    if (plan.boards >= 2) {
        const auto drawn = static_cast<label_scene>(between(r, 1, 3));
        if (drawn != label_scene::taken_place || !plan.ready_file.empty())
            plan.scene = drawn;
    }
    // Two drives of one label: the boards of a gang, and at times a drive that is no board of
    // the run (the next one to program, plugged in early).
    plan.extra_drive = chance(r, 30);
    plan.extra_drive_at = drawn_ms(r, 0, 4000);
    plan.other_drive_with_mover = plan.extra_drive && chance(r, 40);
    for (std::vector<board_plan>& boards : plan.batches) {
        for (std::size_t i = 0; i < boards.size(); ++i)
            boards[i] = label_board(boards[i], label_mover(plan, i), plan);
        if (plan.scene != label_scene::taken_place)
            continue;
        // A board that takes each file at once, pulled out for good, its folder removed.
        board_plan& pulled = boards[1];
        pulled.kind = board_kind::fuse;
        pulled.away = away_folder::removed;
        pulled.answer = answer_kind::rename;
        pulled.answer_delay = sim_ms(0);
        pulled.fault = board_fault::pulled_for_good;
        pulled.late_by = drawn_ms(r, 30, 800);
    }
}

// How long the run takes when all goes well, about: where a stop signal is drawn.
std::uint64_t expected_ms(const run_plan& plan, const board_plan& kind)
{
    const std::uint64_t per_chunk = 60 + (plan.wait_seconds > 0 && kind.leaves ? 1500 : 100);
    return plan.batches.size() * plan.chunks * per_chunk + 200;
}

// The run's moves: its stop signals, its jolts at drawn calls into the world, the source changed.
void draw_moves(random_source& r, run_plan& plan, const board_plan& kind)
{
    if (chance(r, 12)) {
        plan.stop = chance(r, 50) ? stop_kind::ctrl_c : stop_kind::sigterm;
        plan.stop_at = sim_ms(static_cast<sim_ms::rep>(between(r, 0, expected_ms(plan, kind))));
        if (chance(r, 30)) {
            plan.second_stop = chance(r, 50) ? stop_kind::ctrl_c : stop_kind::sigterm;
            plan.second_stop_at = plan.stop_at + drawn_ms(r, 0, 2000);
        }
    }
    // Moves at drawn calls into the world, between any two calls of the loop (but for the boards
    // found by their label, whose moves are the scene's).
    if (chance(r, 25) && plan.label.empty()) {
        const std::uint64_t calls = 40 * plan.chunks * plan.boards * plan.batches.size() + 20;
        std::uint64_t call = 0;
        for (std::uint64_t n = between(r, 1, 3); n > 0; --n) {
            call += between(r, 1, calls);
            plan.jolts.push_back(
                {call, static_cast<std::size_t>(between(r, 0, plan.boards - 1)),
                 chance(r, 10) ? jolt_kind::stop : static_cast<jolt_kind>(between(r, 0, 2))});
        }
    }
    // A stop signal at a drawn call: in the remove lines, the retries' looks, between two copies.
    if (chance(r, 12)) {
        const std::uint64_t calls = 40 * plan.chunks * plan.boards * plan.batches.size() + 20;
        const jolt stop{between(r, 1, calls), 0, jolt_kind::stop};
        plan.jolts.insert(std::ranges::upper_bound(plan.jolts, stop.call, {}, &jolt::call), stop);
    }
    if (!plan.jolts.empty())
        plan.jolt_stop = chance(r, 50) ? stop_kind::ctrl_c : stop_kind::sigterm;
    if (chance(r, 4)) {
        plan.changed_batch = between(r, 1, plan.batches.size());
        plan.changed_chunk = between(r, 1, plan.chunks);
    }
    if (plan.batches.size() > 1 && chance(r, 8))
        plan.changed_before = between(r, 2, plan.batches.size());
    // A stop that comes as the fail files of the boards to retry are removed: the remove lines end,
    // and the retry must not start.
    plan.stop_in_removal = plan.retries > 0 && chance(r, 8);
}

} // namespace

run_plan draw_run(std::uint64_t seed, std::uint64_t run)
{
    random_source r = seeded(seed, run);
    run_plan plan;
    plan.seed = seed;
    plan.run = run;
    plan.chunks = between(r, 1, 8);
    plan.gang = chance(r, 55);
    plan.boards = plan.gang ? between(r, 1, 8) : 1;
    plan.retries = chance(r, 35) ? static_cast<unsigned>(between(r, 1, 3)) : 0;
    plan.verbose = chance(r, 15);
    const std::size_t batches = chance(r, 20) ? between(r, 2, 3) : 1;
    const board_plan kind = draw_kind(r);
    if (chance(r, 75))
        fit_options(r, plan, kind);
    else
        draw_options(r, plan);
    for (std::size_t b = 0; b < batches; ++b) {
        std::vector<board_plan> boards;
        for (std::size_t i = 0; i < plan.boards; ++i)
            boards.push_back(draw_board(r, chance(r, 80) ? kind : draw_kind(r), plan.chunks));
        plan.batches.push_back(std::move(boards));
    }
    draw_labels(r, plan);
    draw_moves(r, plan, kind);
    return plan;
}

bool watched(const run_plan& plan, std::string_view name)
{
    return std::ranges::any_of(plan.fail_files,
                               [name](const std::string& file) { return same_name(file, name); });
}

std::string board_prefix(std::size_t board)
{
    return "/sim/b" + std::to_string(board + 1) + "/";
}

bool label_mover(const run_plan& plan, std::size_t board)
{
    switch (plan.scene) {
    case label_scene::none:
        return false;
    case label_scene::two_movers:
        return board <= 1;
    default:
        return board == 0;
    }
}

std::string refusal_file(const board_plan& board)
{
    return board.answer == answer_kind::rename ? "FIC1.ERR" : "FAIL.TXT";
}

// True when the board goes away at some moment of the run, after a file or not.
bool ever_leaves(const board_plan& board)
{
    switch (board.fault) {
    case board_fault::never_back:
    case board_fault::leaves_on_file:
    case board_fault::leaves_at_copy:
    case board_fault::unplugged:
    case board_fault::back_at_once:
    case board_fault::pulled_in_read:
    case board_fault::leaves_on_cleared:
    case board_fault::pulled_for_good:
        return true;
    default:
        return board.leaves;
    }
}

bool refusal_visible(const board_plan& board, const run_plan& plan)
{
    // Its ready file beside its fail file: the refusal is seen only in the fail file.
    if (board.fault == board_fault::ready_and_fail && !watched(plan, refusal_file(board)))
        return false;
    // A board that deletes a file unread is told from one that took it only by never going away.
    if (board.answer == answer_kind::drop_unread)
        return plan.wait_seconds > 0 && !ever_leaves(board);
    if (plan.wait_seconds > 0)
        return watched(plan, refusal_file(board)) || !plan.ready_file.empty();
    return watched(plan, refusal_file(board)) && !board.leaves && board.answer_delay.count() == 0;
}

bool board_suits_run(const board_plan& board, const run_plan& plan)
{
    const auto wait = sim_ms(1000 * static_cast<sim_ms::rep>(plan.wait_seconds));
    const sim_ms margin(500);
    switch (board.fault) {
    case board_fault::none:
    case board_fault::leftover_copy:
        break;
    case board_fault::leftover_ready:
        if (plan.ready_file.empty())
            return false;
        break;
    case board_fault::late:
        if (plan.wait_seconds == 0 || board.late_by + margin > wait)
            return false;
        break;
    default:
        return false;
    }
    if (board.answer == answer_kind::drop_unread)
        return false;
    if (plan.wait_seconds == 0)
        return !board.leaves;
    if (board.leaves) {
        const bool answered = board.answer == answer_kind::rename
                                  ? !plan.ready_file.empty()
                                  : board.answer == answer_kind::gone && plan.ready_file.empty();
        return answered && board.away_time >= sim_ms(100) &&
               board.leave_delay + board.unmount_delay + board.away_time + margin <= wait;
    }
    return board.answer == answer_kind::rename && !plan.ready_file.empty() &&
           board.answer_delay + margin <= wait;
}

// The ending of a board that refuses chunk K (see ending_of).
board_ending refusal_ending(const board_plan& board, const run_plan& plan)
{
    const std::uint64_t k = board.fault_chunk;
    const bool retried = plan.retries > 0;
    switch (board.fault) {
    case board_fault::refuse_once:
    case board_fault::refuse_always:
    case board_fault::kept_fail_file:
    case board_fault::kept_till_gone:
    case board_fault::ready_and_fail:
        if (!watched(plan, refusal_file(board))) {
            // With --wait and a ready file, a refusal makes no ready file: the board never answers.
            if (plan.wait_seconds > 0 && !plan.ready_file.empty() &&
                board.fault != board_fault::ready_and_fail)
                return {ending_kind::no_answer, k, 0, 0};
            return {};
        }
        if (plan.wait_seconds == 0 && board.answer_delay.count() > 0)
            return {}; // read at once after the copy, before the board answered, or not
        if (board.fault == board_fault::refuse_always)
            return {ending_kind::refused, k, plan.retries, plan.retries + 1};
        // A fail file that stays after its remove line is the board's answer again, unless it
        // went away since (with --wait): then it is retried, and read once it was seen away.
        if ((board.fault == board_fault::kept_fail_file ||
             board.fault == board_fault::kept_till_gone) &&
            !(plan.wait_seconds > 0 && board.leaves))
            return {ending_kind::refused, k, 0, 1};
        return retried ? board_ending{ending_kind::ok, 0, 1, 1}
                       : board_ending{ending_kind::refused, k, 0, 1};
    default:
        return {};
    }
}

// The ending of a board that moves at a given moment (see ending_of).
board_ending move_ending(const board_plan& board, const run_plan& plan)
{
    const std::uint64_t k = board.fault_chunk;
    const bool retried = plan.retries > 0;
    const bool refusal_read = watched(plan, refusal_file(board));
    switch (board.fault) {
    case board_fault::leaves_on_cleared:
        // Its fail file is removed only for a retry, whose look then finds it gone.
        if (!refusal_read || (plan.wait_seconds == 0 && board.answer_delay.count() > 0))
            return {};
        return retried ? board_ending{ending_kind::gone, k, 0, 1}
                       : board_ending{ending_kind::refused, k, 0, 1};
    case board_fault::pulled_in_read:
        // A board on the real kernel that keeps the file, awaited with no ready file: back with
        // the file still there, it has not answered; pulled as that is read, it never does.
        if (board.kind == board_kind::kernel && board.answer == answer_kind::keep &&
            plan.wait_seconds > 0 && plan.ready_file.empty())
            return {ending_kind::no_answer, 1, 0, 0};
        return {};
    case board_fault::back_at_once:
        // Seen away by its new disk alone, with --wait (without it, it may not have left yet
        // when it is next looked at).
        if (board.kind == board_kind::kernel && plan.wait_seconds > 0 && board.leaves)
            return {ending_kind::ok};
        return {};
    case board_fault::leaves_at_copy:
        // Its copy lands in a bare folder, which a look tells from the board; or it fails, the
        // board not there (a dead mount, a folder removed or not ready), and the board is out,
        // unless it is awaited as gone with the chunk (--wait and a ready file), which it never
        // answers.
        if (board.away == away_folder::bare && board.kind != board_kind::kernel)
            return {ending_kind::gone, k, 0, 0};
        if (plan.wait_seconds > 0 && !plan.ready_file.empty())
            return {ending_kind::no_answer, k, 0, 0};
        return {ending_kind::send_failed, k, 0, 0};
    default:
        return {};
    }
}

board_ending ending_of(const board_plan& board, const run_plan& plan)
{
    board_plan base = board;
    base.fault = board_fault::none;
    const std::uint64_t k = board.fault_chunk;
    const bool refusal_read = watched(plan, refusal_file(board));
    switch (board.fault) {
    case board_fault::late:
        if (plan.wait_seconds == 0) // told before anything runs
            return {ending_kind::not_found, 0, 0, 0};
        break;
    case board_fault::leftover_fail:
        if (refusal_read) // read before the first chunk, whatever the board does next
            return {ending_kind::refused, 0, 0, 1};
        base.fault = board_fault::none; // gone with the first file it takes
        return board_suits_run(base, plan) ? board_ending{ending_kind::ok} : board_ending{};
    default:
        break;
    }
    if (board_suits_run(board, plan))
        return {ending_kind::ok};
    // The faults below leave the board as its kind makes it otherwise: one that suits the run.
    if (!board_suits_run(base, plan) && board.fault != board_fault::pulled_in_read)
        return {};
    const bool retried = plan.retries > 0;
    switch (board.fault) {
    case board_fault::leaves_on_cleared:
    case board_fault::pulled_in_read:
    case board_fault::back_at_once:
    case board_fault::leaves_at_copy:
        return move_ending(board, plan);
    case board_fault::refuse_once:
    case board_fault::refuse_always:
    case board_fault::kept_fail_file:
    case board_fault::kept_till_gone:
    case board_fault::ready_and_fail:
        return refusal_ending(board, plan);
    case board_fault::io_error:
        return retried ? board_ending{ending_kind::ok, 0, 1, 0}
                       : board_ending{ending_kind::send_failed, k, 0, 0};
    case board_fault::never_back:
        if (plan.wait_seconds > 0 && board.leaves)
            return {ending_kind::no_answer, k, 0, 0};
        return {};
    default:
        return {};
    }
}

std::string describe_options(const run_plan& plan)
{
    std::string text = "hexsend";
    if (plan.gang)
        text += " --gang";
    if (plan.wait_seconds > 0)
        text += " --wait " + std::to_string(plan.wait_seconds);
    if (!plan.ready_file.empty())
        text += " --ready-file " + plan.ready_file;
    for (const std::string& name : plan.fail_files)
        text += " --fail-file " + name;
    if (plan.retries > 0)
        text += " --retry " + std::to_string(plan.retries);
    if (plan.batches.size() > 1)
        text += " --batch (" + std::to_string(plan.batches.size()) + " batches)";
    if (plan.verbose)
        text += " --verbose";
    if (!plan.label.empty()) {
        const char* const scenes[] = {"", "one board away after each file",
                                      "two boards away after each file",
                                      "a board away after each file, one pulled for good"};
        text += " --label " + plan.label + " (" + scenes[static_cast<int>(plan.scene)] + ")";
        if (plan.other_drive_with_mover)
            text += "; another drive of the label as a mover first comes back";
        else if (plan.extra_drive)
            text += "; another drive of the label at " +
                    std::to_string(plan.extra_drive_at.count()) + " ms";
    }
    text += " image (" + std::to_string(plan.chunks) + " chunks)";
    for (std::size_t i = 0; i < plan.boards; ++i) {
        text += ' ';
        text += board_prefix(i);
    }
    if (plan.stop != stop_kind::none)
        text += std::string(plan.stop == stop_kind::ctrl_c ? "; Ctrl-C" : "; SIGTERM") + " at " +
                std::to_string(plan.stop_at.count()) + " ms";
    if (plan.second_stop != stop_kind::none)
        text += std::string(plan.second_stop == stop_kind::ctrl_c ? ", Ctrl-C" : ", SIGTERM") +
                " at " + std::to_string(plan.second_stop_at.count()) + " ms";
    const char* const jolts[] = {"pulled", "back", "hurried", "stop"};
    for (const jolt& j : plan.jolts)
        text += "; at call " + std::to_string(j.call) + ": " + board_prefix(j.board) + " " +
                jolts[static_cast<int>(j.kind)];
    if (plan.changed_before > 0)
        text += "; the source changes before batch " + std::to_string(plan.changed_before);
    if (plan.stop_in_removal)
        text += "; SIGTERM as a fail file of a board to retry is removed";
    if (plan.changed_batch > 0)
        text += "; the source changes in batch " + std::to_string(plan.changed_batch) +
                " at chunk " + std::to_string(plan.changed_chunk);
    return text;
}

std::string describe_board(const board_plan& board)
{
    const char* const kinds[] = {"kernel", "fuse", "windows"};
    const char* const folders[] = {"bare", "removed", "not ready"};
    const char* const answers[] = {"keeps the file", "removes the file", "renames the file",
                                   "drops the file unread"};
    const char* const faults[] = {"",
                                  "refuses chunk K once",
                                  "refuses chunk K for good",
                                  "refuses chunk K once, its fail file can't be deleted",
                                  "never comes back after file K",
                                  "an I/O error at the first copy of chunk K",
                                  "leaves as soon as a file is on it",
                                  "plugged in late",
                                  "a staged copy left from before",
                                  "a ready file left from before",
                                  "a fail file left from before",
                                  "leaves as the copy of chunk K starts",
                                  "pulled out and plugged in again",
                                  "refuses chunk K once, its fail file kept until it left",
                                  "refuses chunk K once, with a ready file beside its fail file",
                                  "after file K, away and back at once as a new disk",
                                  "refuses chunk K once, leaves as its fail file is removed",
                                  "its first copy of chunk K killed by a signal of its own",
                                  "away and back after file 1, pulled for good as it is read",
                                  "pulled out for good"};
    std::string text = std::string(kinds[static_cast<int>(board.kind)]) + ", " +
                       answers[static_cast<int>(board.answer)];
    if (board.leaves)
        text += ", leaves " + std::to_string(board.leave_delay.count()) + " ms after a file";
    text += ", away: folder " + std::string(folders[static_cast<int>(board.away)]);
    if (board.kind == board_kind::kernel)
        text += ", dead mount " + std::to_string(board.unmount_delay.count()) + " ms";
    text += ", away " + std::to_string(board.away_time.count()) + " ms, copy " +
            std::to_string(board.copy_time.count()) + " ms, answer in place after " +
            std::to_string(board.answer_delay.count()) + " ms";
    if (board.fault != board_fault::none) {
        text += "; " + std::string(faults[static_cast<int>(board.fault)]) +
                ", K = " + std::to_string(board.fault_chunk);
        if (board.fault == board_fault::late || board.fault == board_fault::unplugged ||
            board.fault == board_fault::pulled_for_good)
            text += ", at " + std::to_string(board.late_by.count()) + " ms";
    }
    if (board.new_disk_on_return)
        text += "; back as another disk";
    return text;
}
