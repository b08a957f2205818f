// The simulated world: the boards' timelines (leaving, a dead mount unmounted, coming back, their
// answers), the command lines' ends, and the stop signal, all at virtual moments that the clock
// reaches only in wait_for_commands.
#include "sim_world.hpp"

#include "run/destination.hpp"
#include "run/transcript.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace
{

using std::chrono::milliseconds;

constexpr std::uint64_t machine_device = 1; // the machine's own disk
constexpr std::uint64_t machine_disk_sequence = 1;
constexpr milliseconds open_delay{2}; // from a copy line's start to cp opening its target

std::string upper(std::string_view name)
{
    std::string text(name);
    std::ranges::transform(text, text.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    return text;
}

const std::string staged_name = "FIC1.HEX";

// True when the board's fail file, kept, goes only with its answer to the next file it takes: a
// board on the real kernel that answers once it left.
bool answers_later(const board_plan& p)
{
    return (p.fault == board_fault::kept_fail_file || p.fault == board_fault::kept_till_gone) &&
           p.kind == board_kind::kernel && p.leaves;
}

// How long the run may take at the most, its options given: every chunk sent as often as the
// retries allow, each copy as slow as a board's can be and each answer awaited to the end.
milliseconds time_allowed(const run_plan& plan)
{
    const milliseconds wait(1000 * static_cast<milliseconds::rep>(plan.wait_seconds));
    const auto attempts = static_cast<milliseconds::rep>(plan.retries) + 1;
    const auto chunks = static_cast<milliseconds::rep>(plan.chunks);
    return wait + milliseconds(1000) + chunks * attempts * (milliseconds(4000) + wait);
}

// The board's folder as a look finds it.
folder_look look_of(const sim_board& b)
{
    switch (b.presence) {
    case board_presence::there:
        switch (b.plan.kind) {
        case board_kind::kernel:
            return {folder_state::there, b.device, true, true, b.disk_sequence};
        case board_kind::fuse:
            return {folder_state::there, b.device, true, false, 0};
        case board_kind::windows: {
            // A drive linked to a folder carries the reparse-point attribute while mounted.
            const bool mounted = b.plan.away != away_folder::not_ready;
            return {folder_state::there, b.device | ((mounted ? std::uint64_t{1} : 0) << 32U),
                    mounted, false, 0};
        }
        }
        break;
    case board_presence::dead:
        return {folder_state::there, b.device, true, false, 0};
    case board_presence::away:
    case board_presence::late:
        if (b.plan.away == away_folder::not_ready)
            return {folder_state::failing};
        if (b.plan.away == away_folder::removed || b.presence == board_presence::late)
            return {folder_state::absent};
        if (b.plan.kind == board_kind::windows)
            return {folder_state::there, 0, false, false, 0};
        return {folder_state::there, machine_device, false, true, machine_disk_sequence};
    }
    return {};
}

// The files a look at the board's folder finds, if any: its own while it is there, the bare
// folder's while it is away; `missing_for_sure` tells whether a name not found is "no such file".
sim_folder* files_at(sim_board& b, bool& missing_for_sure)
{
    missing_for_sure = true;
    switch (b.presence) {
    case board_presence::there:
        return &b.medium;
    case board_presence::dead: // every name is "no such file"
        return nullptr;
    case board_presence::away:
    case board_presence::late:
        missing_for_sure = b.plan.away != away_folder::not_ready;
        if (b.plan.away == away_folder::bare && b.presence == board_presence::away)
            return &b.beside;
        return nullptr;
    }
    return nullptr;
}

// The board's state, for the trace.
std::string state_of(const sim_board& b)
{
    const char* const presences[] = {"there", "dead mount", "away", "not plugged in"};
    std::string text = std::string(presences[static_cast<int>(b.presence)]) + " (device " +
                       std::to_string(b.device) + ", diskseq " + std::to_string(b.disk_sequence) +
                       "), holds";
    for (const auto& [name, file] : b.medium)
        text += " " + name;
    if (!b.beside.empty()) {
        text += ", beside it";
        for (const auto& [name, file] : b.beside)
            text += " " + name;
    }
    return text;
}

} // namespace

std::string chunk_token(std::uint64_t chunk)
{
    char text[64];
    std::snprintf(text, sizeof text, ":10%04llX00000102030405060708090A0B0C0D0E0F%02llX",
                  static_cast<unsigned long long>((chunk * 16) & 0xffffU),
                  static_cast<unsigned long long>(chunk & 0xffU));
    return text;
}

sim_world::sim_world(const run_plan& plan, bool trace)
    : plan_(plan), trace_(trace), draws_(seeded(plan.seed ^ 0x5157c0de5157c0deULL, plan.run)),
      start_(clock::time_point(std::chrono::hours(1))), now_(start_),
      stop_at_(plan.stop == stop_kind::none ? clock::time_point::max() : start_ + plan.stop_at),
      second_stop_at_(plan.second_stop == stop_kind::none ? clock::time_point::max()
                                                          : start_ + plan.second_stop_at)
{
}

void sim_world::start_batch(std::size_t batch)
{
    boards_.clear();
    actions_.clear();
    commands_.clear();
    tracked_.clear();
    other_drive_.clear();
    other_drive_at_ = plan_.extra_drive && !plan_.other_drive_with_mover
                          ? now_ + plan_.extra_drive_at
                          : clock::time_point::max();
    batch_ = batch;
    source_changed_ = false;
    killed_ = false;
    chunk_ = 0;
    const std::vector<board_plan>& plans = plan_.batches[batch];
    time_bound_ = now_ + time_allowed(plan_);
    const auto looks = static_cast<std::uint64_t>(time_allowed(plan_) / milliseconds(45));
    call_bound_ = calls_ + 50000 + 60 * (looks + 10) * plans.size();
    for (std::size_t i = 0; i < plans.size(); ++i) {
        sim_board b;
        b.plan = plans[i];
        b.prefix = board_prefix(i);
        b.home = b.prefix;
        b.folder = b.prefix.substr(0, b.prefix.size() - 1);
        tracked_[b.prefix] = i;
        b.device = b.plan.kind == board_kind::kernel    ? 0x800 + 16 * i
                   : b.plan.kind == board_kind::windows ? 0x5e000 + i
                                                        : next_device_++;
        b.disk_sequence = next_disk_sequence_++;
        switch (b.plan.fault) {
        case board_fault::late:
            b.presence = board_presence::late;
            if (b.plan.away == away_folder::bare)
                b.plan.away = away_folder::removed; // a bare folder would be the destination itself
            break;
        case board_fault::leftover_copy:
            b.medium[staged_name] = {0, false, ":10000000", false};
            b.staged_owed = true;
            break;
        case board_fault::leftover_ready:
            b.medium[upper(plan_.ready_file.empty() ? "FIC1.RDY" : plan_.ready_file)] = {};
            break;
        case board_fault::leftover_fail:
            b.medium[refusal_file(b.plan)] = {0, true, "old refusal", false};
            b.refusal_standing = true;
            break;
        default:
            break;
        }
        boards_.push_back(std::move(b));
        const board_plan& p = boards_.back().plan;
        if (p.fault == board_fault::late)
            schedule(now_ + p.late_by, i, action_kind::plug_in);
        if (p.fault == board_fault::unplugged)
            schedule(now_ + p.late_by, i, action_kind::leave);
        if (p.fault == board_fault::pulled_for_good)
            schedule(now_ + p.late_by, i, action_kind::pull);
    }
    if (trace_) {
        trace_line("batch " + std::to_string(batch + 1));
        for (const sim_board& b : boards_)
            trace_line(b.prefix + " " + describe_board(b.plan) + "; " + state_of(b));
    }
}

// The chunk file holds chunk `chunk` from now on; the last of the image ends with the end record.
filled_chunk sim_world::fill_chunk(std::uint64_t chunk)
{
    count_call();
    chunk_ = chunk;
    const bool changed = batch_ + 1 == plan_.changed_batch && chunk == plan_.changed_chunk;
    source_changed_ = source_changed_ || changed;
    return {chunk >= plan_.chunks ? chunk_result::end_record : chunk_result::record_limit, 0,
            changed};
}

// The simulated image is never checked.
std::string sim_world::refusal_of_chunk(chunk_result /*result*/)
{
    return {};
}

// The progress line is not drawn.
void sim_world::show_progress(std::uint64_t /*chunk*/, std::uint64_t /*position*/,
                              std::uint64_t /*boards*/, bool /*last*/)
{
}

void sim_world::print_line(const std::string& line)
{
    transcript_.push_back(line);
    if (trace_)
        trace_line("| " + line);
}

void sim_world::forget_batch_events()
{
    events_.clear();
    transcript_.clear();
}

void sim_world::find(const std::string& finding)
{
    findings_.push_back(finding);
    if (trace_)
        trace_line("FOUND: " + finding);
}

void sim_world::count_call()
{
    ++calls_;
    while (next_jolt_ < plan_.jolts.size() && plan_.jolts[next_jolt_].call <= calls_)
        take_jolt(plan_.jolts[next_jolt_++]);
    if (calls_ > call_bound_)
        force_stop("the loop called the world more than " + std::to_string(call_bound_) + " times");
    if (calls_ > 8 * call_bound_) {
        std::fprintf(stderr,
                     "board_sim: seed %llu run %llu: the loop goes on after the world stopped it; "
                     "replay: board_sim --seed %llu --run %llu --trace\n",
                     static_cast<unsigned long long>(plan_.seed),
                     static_cast<unsigned long long>(plan_.run),
                     static_cast<unsigned long long>(plan_.seed),
                     static_cast<unsigned long long>(plan_.run));
        std::exit(2);
    }
}

// A stop signal comes: with Ctrl-C the command lines running end interrupted.
void sim_world::signal(stop_kind kind)
{
    if (!stop_requested_ && !killed_)
        stop_chunk_ = chunk_;
    stop_requested_ = true;
    if (trace_)
        trace_line(kind == stop_kind::ctrl_c ? "Ctrl-C" : "SIGTERM");
    for (command& c : commands_) {
        if (!c.ended && kind == stop_kind::ctrl_c)
            end_command(c, command_status::interrupted);
    }
}

// A move between two calls of the loop, at the moment it is.
void sim_world::take_jolt(const jolt& j)
{
    if (j.kind == jolt_kind::stop) {
        if (!stop_requested_) {
            signal(plan_.jolt_stop);
            stop_unseen_ = true;
        }
        return;
    }
    if (j.board >= boards_.size())
        return;
    sim_board& b = boards_[j.board];
    // A jolt that moves nothing (a board pulled that is not there, one brought back that is, one
    // hurried with no move to come) leaves the board as its model has it.
    const bool moves =
        j.kind == jolt_kind::pull ? b.presence == board_presence::there
        : j.kind == jolt_kind::back
            ? b.presence != board_presence::there && !b.stays_away
            : std::ranges::any_of(actions_, [&j](const action& a) { return a.board == j.board; });
    if (!moves)
        return;
    // A board not plugged in yet that comes now is one plugged in earlier, as its model has it
    // with --wait (without it, the board is not there at the start, or is).
    const bool plugged_earlier =
        b.presence == board_presence::late && plan_.wait_seconds > 0 &&
        (j.kind == jolt_kind::back || std::ranges::any_of(actions_, [&j](const action& a) {
             return a.board == j.board && a.kind == action_kind::plug_in;
         }));
    if (plugged_earlier) {
        come_back(j.board);
        return;
    }
    b.jolted = true;
    b.jolted_since_look = true;
    // Without --wait, the loop first looks for the folders not there, then holds each folder.
    b.jolted_unheld = b.jolted_unheld || b.looks < (plan_.wait_seconds > 0 ? 1U : 2U);
    if (trace_) {
        const char* const kinds[] = {"pulled", "back", "hurried"};
        trace_line("jolt: " + b.prefix + " " + kinds[static_cast<int>(j.kind)]);
    }
    switch (j.kind) {
    case jolt_kind::pull:
        leave(j.board);
        break;
    case jolt_kind::back:
        if (!b.stays_away)
            come_back(j.board);
        break;
    case jolt_kind::hurry: {
        const auto soonest = std::ranges::min_element(actions_, {}, [&j](const action& a) {
            return a.board == j.board ? a.at : clock::time_point::max();
        });
        if (soonest != actions_.end() && soonest->board == j.board) {
            const action a = *soonest;
            actions_.erase(soonest);
            apply(a);
        }
        break;
    }
    case jolt_kind::stop:
        break;
    }
}

// The run hangs: the world stops it as a stop signal would, so that the loop ends.
void sim_world::force_stop(const std::string& why)
{
    if (forced_)
        return;
    forced_ = true;
    find("hang: " + why);
    stop_requested_ = true;
    for (command& c : commands_) {
        if (!c.ended)
            end_command(c, command_status::interrupted);
    }
}

void sim_world::schedule(sim_time at, std::size_t board, action_kind kind, bool accepted)
{
    actions_.push_back({at, board, kind, boards_[board].session, accepted});
}

bool sim_world::next_happening(sim_time target, sim_time& at)
{
    at = clock::time_point::max();
    if (!stop_requested_)
        at = stop_at_;
    at = std::min(at, second_stop_at_);
    for (const action& a : actions_)
        at = std::min(at, a.at);
    if (other_drive_.empty())
        at = std::min(at, other_drive_at_);
    for (const command& c : commands_) {
        if (c.where == place::unresolved && !c.ended)
            at = std::min(at, c.opens);
        else if (!c.ended)
            at = std::min(at, c.ends);
    }
    return at <= target && at != clock::time_point::max();
}

void sim_world::happen_at(sim_time at)
{
    if (!stop_requested_ && stop_at_ <= at)
        signal(plan_.stop);
    // The other drive comes while every board is there, where the loop holds it, no copy runs
    // and no board is to leave, so that the loop sees it before a board leaves (one that comes
    // while a board is away can't be told from that board coming back elsewhere, in a world that
    // gives no disk its serial number).
    if (other_drive_.empty() && other_drive_at_ <= at &&
        (std::ranges::any_of(boards_,
                             [this](const sim_board& b) {
                                 return (b.presence != board_presence::there ||
                                         board_of_destination(b.prefix) !=
                                             static_cast<std::size_t>(&b - boards_.data())) &&
                                        !b.stays_away;
                             }) ||
         std::ranges::any_of(commands_, [](const command& c) { return c.copy && !c.ended; }) ||
         std::ranges::any_of(actions_, [](const action& a) {
             return a.kind == action_kind::leave || a.kind == action_kind::blink;
         })))
        other_drive_at_ = at + milliseconds(10);
    if (other_drive_.empty() && other_drive_at_ <= at)
        mount_other_drive();
    if (second_stop_at_ <= at) { // it repeats the first, and may cut the lines a SIGTERM let run
        second_stop_at_ = clock::time_point::max();
        signal(plan_.second_stop);
    }
    for (command& c : commands_) {
        if (!c.ended && c.where == place::unresolved && c.opens <= at)
            open_command(c);
    }
    for (command& c : commands_) {
        if (!c.ended && c.where != place::unresolved && c.ends <= at)
            end_command(c, c.status);
    }
    for (std::size_t i = 0; i < actions_.size();) {
        if (actions_[i].at <= at) {
            const action a = actions_[i];
            actions_.erase(actions_.begin() + static_cast<std::ptrdiff_t>(i));
            apply(a);
            i = 0;
        } else {
            ++i;
        }
    }
}

// Where the copy goes, once cp opens its target: the board's medium while it is there, its bare
// folder on the machine's disk while it is away, and nowhere (a failure) otherwise.
void sim_world::open_command(command& c)
{
    const sim_board& b = boards_[c.board];
    c.session = b.session;
    const auto copy_time = std::chrono::duration_cast<milliseconds>(
        b.plan.copy_time * static_cast<milliseconds::rep>(between(draws_, 80, 120)) / 100);
    if (b.presence == board_presence::there) {
        c.where = place::medium;
        c.ends = c.opens + copy_time;
    } else if (b.presence == board_presence::away && b.plan.away == away_folder::bare) {
        c.where = place::beside;
        c.ends = c.opens + milliseconds(5);
    } else {
        c.where = place::nowhere;
        c.ends = c.opens + milliseconds(1);
        c.status = command_status::failure;
    }
}

// The status of the copy `c` to `b`, which ended as `status`: interrupted when it is the board's
// copy line killed by a signal of its own, with no stop signal.
command_status sim_world::killed_or(const command& c, const sim_board& b, command_status status)
{
    if (b.plan.fault != board_fault::copy_killed || c.chunk != b.plan.fault_chunk || b.io_failed ||
        status == command_status::interrupted)
        return status;
    if (!stop_requested_ && !killed_)
        stop_chunk_ = chunk_;
    killed_ = true;
    return command_status::interrupted;
}

void sim_world::end_command(command& c, command_status status)
{
    c.ended = true;
    c.ends = now_;
    c.status = status;
    sim_board& b = boards_[c.board];
    b.last_command_end = now_;
    if (c.copy)
        b.last_copy_end = now_;
    if (c.copy) {
        const bool on_board = c.where == place::medium && b.session == c.session &&
                              b.presence == board_presence::there;
        if (on_board)
            status = killed_or(c, b, status);
        const bool cut_short = status == command_status::interrupted ||
                               (b.plan.fault == board_fault::io_error &&
                                c.chunk == b.plan.fault_chunk && !b.io_failed);
        if (on_board && cut_short) {
            b.io_failed = b.io_failed || status != command_status::interrupted;
            b.medium[staged_name] = {c.chunk, false, chunk_token(c.chunk), false};
            b.staged_owed = true;
            c.status = status == command_status::interrupted ? status : command_status::failure;
        } else if (on_board) {
            receive(c.board, c.chunk);
            if (b.plan.fault == board_fault::leaves_on_file) {
                leave(c.board); // before the sync, which then fails
                c.status = command_status::failure;
            }
        } else if (c.where == place::beside) {
            b.beside[staged_name] = {c.chunk, status != command_status::interrupted,
                                     chunk_token(c.chunk), false};
            b.landed_beside.push_back(c.chunk);
        } else if (c.where == place::medium) {
            c.status = status == command_status::interrupted ? status : command_status::failure;
        }
    }
    if (c.copy)
        b.last_copy_failed = c.status != command_status::success;
    if (trace_) {
        const char* const statuses[] = {"success", "failure", "interrupted"};
        trace_line("ended " + std::to_string(c.id) + ": " + statuses[static_cast<int>(c.status)] +
                   "; " + b.prefix + " " + state_of(b));
    }
}

void sim_world::receive(std::size_t board, std::uint64_t chunk)
{
    sim_board& b = boards_[board];
    const board_plan& p = b.plan;
    ++b.files;
    const bool once =
        p.fault == board_fault::refuse_once || p.fault == board_fault::kept_fail_file ||
        p.fault == board_fault::kept_till_gone || p.fault == board_fault::ready_and_fail ||
        p.fault == board_fault::leaves_on_cleared;
    const bool refused = chunk == p.fault_chunk &&
                         (p.fault == board_fault::refuse_always || (once && !b.refused_once));
    b.refused_once = b.refused_once || (refused && once);
    const bool accepted = !refused && p.answer != answer_kind::drop_unread;
    b.received.push_back({chunk, accepted});
    // Its last answer goes with the file it takes; a kept fail file of a board on the real kernel,
    // which answers once it left, only then.
    if (accepted && !answers_later(p)) {
        b.refusal_standing = false;
        b.medium.erase("FAIL.TXT");
        b.medium.erase("FIC1.ERR");
    }
    b.medium[staged_name] = {chunk, true, chunk_token(chunk), false};
    b.staged_owed = true;
    if (trace_)
        trace_line(b.prefix + (accepted ? " takes chunk " : " refuses chunk ") +
                   std::to_string(chunk));
    if (p.fault == board_fault::never_back && b.files >= p.fault_chunk)
        b.stays_away = true;
    answer_file(board, accepted);
}

// The board's answer to the file it just got, and its leaving after it, as its model has them.
void sim_world::answer_file(std::size_t board, bool accepted)
{
    sim_board& b = boards_[board];
    const board_plan& p = b.plan;
    const bool goes =
        p.leaves || b.stays_away || (p.fault == board_fault::pulled_in_read && b.files == 1);
    if (p.fault == board_fault::back_at_once && p.kind == board_kind::kernel &&
        b.files == p.fault_chunk) {
        const milliseconds at = goes ? p.leave_delay : p.answer_delay;
        schedule(now_ + at, board, action_kind::blink); // it answers while away
        schedule(now_ + at + milliseconds(1), board, action_kind::answer, accepted);
        return;
    }
    if (p.fault == board_fault::leaves_on_file || !goes) {
        if (p.answer_delay.count() == 0 || p.fault == board_fault::leaves_on_file)
            answer(b, accepted);
        else
            schedule(now_ + p.answer_delay, board, action_kind::answer, accepted);
        return;
    }
    schedule(now_ + p.leave_delay, board, action_kind::leave);
    if (p.kind == board_kind::kernel) // it answers on its medium while away
        schedule(now_ + p.leave_delay + milliseconds(1), board, action_kind::answer, accepted);
    else // in the flush that gave it the file
        answer(b, accepted);
}

void sim_world::answer(sim_board& b, bool accepted)
{
    const bool refused = !accepted && b.plan.answer != answer_kind::drop_unread;
    const bool kept =
        b.plan.fault == board_fault::kept_fail_file || b.plan.fault == board_fault::kept_till_gone;
    const sim_file refusal{0, true, "The transfer timed out", kept};
    if (accepted &&
        answers_later(b.plan)) { // the fail file it kept goes once it answered a file it took
        b.refusal_standing = false;
        b.medium.erase("FAIL.TXT");
        b.medium.erase("FIC1.ERR");
    }
    switch (b.plan.answer) {
    case answer_kind::keep:
        break;
    case answer_kind::gone:
    case answer_kind::drop_unread:
        b.medium.erase(staged_name);
        break;
    case answer_kind::rename: {
        const auto staged = b.medium.find(staged_name);
        if (staged != b.medium.end()) {
            sim_file renamed = staged->second;
            renamed.undeletable = kept && refused;
            b.medium.erase(staged);
            b.medium[accepted ? "FIC1.RDY" : "FIC1.ERR"] = renamed;
        }
        break;
    }
    }
    b.refusal_standing = b.refusal_standing || refused;
    if (refused && b.plan.answer != answer_kind::rename)
        b.medium["FAIL.TXT"] = refusal;
    if (refused && b.plan.fault == board_fault::ready_and_fail)
        b.medium[upper(plan_.ready_file.empty() ? "FIC1.RDY" : plan_.ready_file)] = {};
    if (trace_)
        trace_line(b.prefix + " answers; " + state_of(b));
}

void sim_world::apply(const action& a)
{
    sim_board& b = boards_[a.board];
    switch (a.kind) {
    case action_kind::leave:
        if (a.session == b.session)
            leave(a.board);
        break;
    case action_kind::unmount:
        if (a.session == b.session && b.presence == board_presence::dead) {
            b.presence = board_presence::away;
            if (trace_)
                trace_line(b.prefix + " unmounted; " + state_of(b));
        }
        break;
    case action_kind::come_back:
    case action_kind::plug_in:
        if (a.session == b.session)
            come_back(a.board);
        break;
    case action_kind::pull: // between two of its command lines, well after the last
        if (now_ < b.last_command_end + milliseconds(100) ||
            std::ranges::any_of(
                commands_, [&a](const command& c) { return c.board == a.board && !c.ended; })) {
            schedule(now_ + milliseconds(10), a.board, action_kind::pull);
            break;
        }
        b.stays_away = true;
        leave(a.board);
        break;
    case action_kind::answer:
        answer(b, a.accepted);
        break;
    case action_kind::blink: // away, and back 2 ms later as a new disk under the same number
        if (a.session == b.session && b.presence == board_presence::there) {
            b.presence = board_presence::away;
            ++b.session;
            ++b.departures;
            b.staged_owed = false;
            schedule(now_ + milliseconds(2), a.board, action_kind::come_back);
            if (trace_)
                trace_line(b.prefix + " leaves for 2 ms; " + state_of(b));
        }
        break;
    }
}

void sim_world::leave(std::size_t board)
{
    sim_board& b = boards_[board];
    if (b.presence != board_presence::there)
        return;
    b.presence = b.plan.kind == board_kind::kernel ? board_presence::dead : board_presence::away;
    ++b.session;
    ++b.departures;
    b.staged_owed = false;
    if (b.plan.fault == board_fault::kept_till_gone) {
        for (auto& [name, file] : b.medium)
            file.undeletable = false;
    }
    if (b.plan.kind == board_kind::kernel)
        schedule(now_ + b.plan.unmount_delay, board, action_kind::unmount);
    if (!b.stays_away)
        schedule(now_ + b.plan.unmount_delay + b.plan.away_time, board, action_kind::come_back);
    if (trace_)
        trace_line(b.prefix + " leaves; " + state_of(b));
}

void sim_world::come_back(std::size_t board)
{
    sim_board& b = boards_[board];
    if (b.presence == board_presence::there)
        return;
    if (!plan_.label.empty() && b.presence != board_presence::late) {
        // (the other drive plugged in at the same moment, just before it)
        if (plan_.other_drive_with_mover && other_drive_.empty() && label_mover(plan_, board))
            mount_other_drive();
        const std::string to = free_mount_point(false);
        if (to != b.prefix)
            mount_elsewhere(b, to);
    }
    b.presence = board_presence::there;
    ++b.session;
    if (b.plan.kind == board_kind::kernel) {
        b.disk_sequence = next_disk_sequence_++;
        if (b.plan.new_disk_on_return) // another disk at the same mount point
            b.device = 0x1800 + 16 * b.disk_sequence;
    } else if (b.plan.kind == board_kind::fuse)
        b.device = next_device_++;
    if (trace_)
        trace_line(b.prefix + " is there; " + state_of(b));
}

// The first mount point that is not there: the board's own when its folder was removed and no
// board took it since, one no board had yet when its folder was left bare.
std::string sim_world::free_mount_point(bool fresh) const
{
    for (std::size_t n = fresh ? boards_.size() : 0;; ++n) {
        std::string name = board_prefix(n);
        const bool taken = std::ranges::any_of(boards_, [&name](const sim_board& b) {
            return (b.prefix == name &&
                    (b.presence != board_presence::away || b.plan.away == away_folder::bare)) ||
                   std::ranges::any_of(b.left,
                                       [&name](const left_folder& f) { return f.prefix == name; });
        });
        if (!taken && name != other_drive_)
            return name;
    }
}

// The drive of the label that is no board of the run is plugged in, at no board's place.
void sim_world::mount_other_drive()
{
    other_drive_ = free_mount_point(true);
    other_device_ = next_device_++;
    if (trace_)
        trace_line("a drive of the label that is no board of the run at " + other_drive_);
}

// The board comes back at the mount point `to`, its folder left bare if it stays.
void sim_world::mount_elsewhere(sim_board& b, const std::string& to)
{
    if (b.plan.away == away_folder::bare) {
        b.left.push_back({b.prefix, b.folder, std::move(b.beside)});
        b.beside.clear();
    }
    const bool fresh =
        std::ranges::none_of(boards_, [&to](const sim_board& c) { return c.home == to; });
    b.moves.push_back({b.prefix, to, b.received.empty() ? 0 : b.received.back().chunk, fresh, false,
                       !other_drive_.empty() || other_drive_at_ <= now_ + milliseconds(100)});
    b.prefix = to;
    b.folder = to.substr(0, to.size() - 1);
}

sim_world::folder_place sim_world::place_of_folder(std::string_view folder)
{
    // The board mounted there first, then one whose folder stays bare, then one whose folder is
    // removed or not plugged in; a folder left bare outranks the last.
    folder_place found;
    int rank = 0;
    for (sim_board& b : boards_) {
        if (b.folder != folder)
            continue;
        const bool mounted =
            b.presence == board_presence::there || b.presence == board_presence::dead;
        const int r = mounted                                                                  ? 3
                      : b.presence == board_presence::away && b.plan.away == away_folder::bare ? 2
                                                                                               : 1;
        if (r > rank) {
            rank = r;
            found.board = &b;
        }
    }
    if (rank >= 2)
        return found;
    if (!other_drive_.empty() &&
        folder == std::string_view(other_drive_).substr(0, other_drive_.size() - 1))
        return {nullptr, nullptr, true};
    for (sim_board& b : boards_) {
        const auto left = std::ranges::find(b.left, folder, &left_folder::folder);
        if (left != b.left.end())
            return {&b, &*left};
    }
    return found;
}

sim_world::folder_place sim_world::place_of_path(const std::string& path, std::string& name)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return {};
    name = upper(std::string_view(path).substr(slash + 1));
    return place_of_folder(std::string_view(path).substr(0, slash));
}

std::size_t sim_world::board_of_destination(const std::string& prefix) const
{
    const auto found = tracked_.find(prefix);
    return found == tracked_.end() ? told_event::no_board : found->second;
}

// A copy line starts: it must not reach a board that is away, nor start after a stop signal; a
// board that leaves as this copy starts leaves before cp opens its target.
void sim_world::begin_copy(const command& c, sim_board& b)
{
    // (a board moved after the loop's last look, one pulled before its folder was first held,
    // and one pulled whose copy into no folder or a dead mount only fails, could not be seen)
    if (b.presence != board_presence::there && !b.jolted_since_look &&
        !(b.jolted && (b.plan.away != away_folder::bare || b.presence == board_presence::dead)) &&
        !b.jolted_unheld)
        find("a copy line of chunk " + std::to_string(c.chunk) + " reaches " + b.prefix +
             " while the board is away");
    if (stop_requested_ && !stop_unseen_)
        find("a copy line starts after the stop signal: chunk " + std::to_string(c.chunk) + " to " +
             b.prefix);
    if (b.plan.fault == board_fault::leaves_at_copy && c.chunk == b.plan.fault_chunk &&
        !b.left_at_copy) {
        b.left_at_copy = true;
        schedule(now_ + milliseconds(1), c.board, action_kind::leave);
    }
}

// A remove line starts: rm deletes the file at once, where the board's folder is now, unless it
// can't be deleted; its sync takes the rest of the line's time.
void sim_world::begin_remove(command& c, sim_board& b, left_folder* left)
{
    bool missing = false;
    sim_folder* files = left != nullptr ? &left->files : files_at(b, missing);
    const auto found = files == nullptr ? sim_folder::iterator() : files->find(c.name);
    const bool held = files != nullptr && found != files->end();
    const bool deleted = held && !found->second.undeletable;
    if (deleted)
        files->erase(found);
    if (deleted && files == &b.medium && b.plan.fault == board_fault::leaves_on_cleared &&
        (c.name == "FAIL.TXT" || c.name == "FIC1.ERR"))
        schedule(now_ + milliseconds(1), c.board, action_kind::leave);
    // A stop as the fail file of a board to retry is removed (only their fail files are removed
    // in a step): SIGTERM lets the line end.
    if (plan_.stop_in_removal && !stop_requested_ && watched(plan_, c.name))
        signal(stop_kind::sigterm);
    c.where = files == nullptr ? place::nowhere : place::medium;
    c.status =
        files == nullptr || (held && !deleted) ? command_status::failure : command_status::success;
    c.ends = now_ + milliseconds(static_cast<milliseconds::rep>(between(draws_, 5, 30)));
}

// Starts the command `c` at the board `b` (none: a command for no board of the run); `what` tells
// it in the trace and the findings.
command_id sim_world::start_command(command c, sim_board* b, const std::string& what,
                                    left_folder* left)
{
    count_call();
    c.id = next_id_++;
    if (b == nullptr) {
        find("a command for no board: " + what);
        c.ended = true;
        c.status = command_status::failure;
        commands_.push_back(c);
        return c.id;
    }
    c.board = static_cast<std::size_t>(b - boards_.data());
    if (trace_)
        trace_line("start " + std::to_string(c.id) + ": " + what + "; " + b->prefix + " " +
                   state_of(*b));
    if (c.copy)
        begin_copy(c, *b);
    else
        begin_remove(c, *b, left);
    commands_.push_back(c);
    return c.id;
}

command_id sim_world::start_copy(const destination& board, std::uint64_t chunk)
{
    command c;
    c.copy = true;
    c.chunk = chunk;
    c.opens = now_ + open_delay;
    c.ends = now_;
    std::string name;
    const folder_place at = place_of_path(board.prefix, name);
    if (at.other_drive)
        find("a copy line of chunk " + std::to_string(chunk) + " reaches " + board.prefix +
             ", a drive of the label that is no board of the run");
    if (at.left != nullptr)
        find("a copy line of chunk " + std::to_string(chunk) + " reaches " + board.prefix +
             ", a folder a board left");
    if (chunk != chunk_)
        find("chunk " + std::to_string(chunk) + " is copied while the chunk file holds chunk " +
             std::to_string(chunk_));
    return start_command(c, at.left == nullptr ? at.board : nullptr,
                         "copy chunk " + std::to_string(chunk) + " to " + board.prefix);
}

command_id sim_world::start_remove(const destination& board, const std::string& path)
{
    command c;
    c.opens = now_;
    c.ends = now_;
    std::string name;
    const folder_place at = place_of_path(path, name);
    if (at.other_drive)
        find("a remove line reaches " + path + ", on a drive that is no board of the run");
    const bool at_board = path.starts_with(board.prefix) && path.size() > board.prefix.size() &&
                          path.find('/', board.prefix.size()) == std::string::npos;
    c.name = name;
    return start_command(c, at_board ? at.board : nullptr, "remove " + path, at.left);
}

std::vector<ended_command> sim_world::wait_for_commands(clock::time_point until)
{
    count_call();
    stop_unseen_ = false;
    stop_seen_ = stop_requested_;
    const auto ended = [this] { // told once, and then forgotten
        stop_seen_ = stop_requested_;
        std::vector<ended_command> told;
        for (const command& c : commands_) {
            if (c.ended)
                told.push_back({c.id, c.status});
        }
        std::erase_if(commands_, [](const command& c) { return c.ended; });
        return told;
    };
    std::vector<ended_command> done = ended();
    if (!done.empty())
        return done;
    const bool running = std::ranges::any_of(commands_, [](const command& c) { return !c.ended; });
    if (stop_requested_ && !running)
        return {};
    if (!running && until == clock::time_point::max() && plan_.stop == stop_kind::none) {
        force_stop("the loop waits with no command line running and no time set");
        return {};
    }
    const sim_time target = forced_ ? until : std::min(until, time_bound_);
    const bool stopped_before = stop_requested_;
    sim_time at;
    while (next_happening(target, at)) {
        now_ = std::max(now_, at);
        happen_at(at);
        if (std::ranges::any_of(commands_, [](const command& c) { return c.ended; }) ||
            stop_requested_ != stopped_before)
            return ended();
    }
    now_ = std::max(now_, target);
    if (now_ >= time_bound_)
        force_stop("the run goes on past the time its options allow");
    return ended();
}

folder_look sim_world::look_at_folder(const std::string& folder)
{
    count_call();
    std::string name = folder;
    while (name.size() > 1 && name.ends_with('/'))
        name.pop_back();
    const folder_place at = place_of_folder(name);
    if (at.other_drive)
        return {folder_state::there, other_device_, true, false, 0};
    if (at.left != nullptr) // bare, on the machine's own disk
        return {folder_state::there, machine_device, false, true, machine_disk_sequence};
    if (at.board != nullptr) {
        at.board->jolted_since_look = false;
        ++at.board->looks;
        return look_of(*at.board);
    }
    if (name == "/" || name == "/sim")
        return {folder_state::there, machine_device, name == "/", true, machine_disk_sequence};
    return {};
}

file_probe sim_world::probe_file(const std::string& path)
{
    count_call();
    std::string name;
    const folder_place at = place_of_path(path, name);
    sim_board* b = at.board;
    if (b == nullptr)
        return {};
    bool missing = false;
    const sim_folder* files = at.left != nullptr ? &at.left->files : files_at(*b, missing);
    if (files == nullptr)
        return {};
    const auto found = files->find(name);
    if (found == files->end()) {
        answer_in_read(*b, name);
        return {};
    }
    return {file_kind::regular, found->second.first_line};
}

// A board that stays and makes its ready file beside its fail file answers, when its answer is
// due, just as the loop has found no fail file: between the reads of one look.
void sim_world::answer_in_read(sim_board& b, const std::string& name)
{
    if (b.plan.fault != board_fault::ready_and_fail || b.plan.leaves ||
        name != refusal_file(b.plan))
        return;
    const auto board = static_cast<std::size_t>(&b - boards_.data());
    const auto due = std::ranges::find_if(actions_, [board](const action& a) {
        return a.board == board && a.kind == action_kind::answer;
    });
    if (due == actions_.end())
        return;
    const action a = *due;
    actions_.erase(due);
    apply(a);
}

// Each simulated board is a folder of its own, by one name only: none is another's.
folder_identity sim_world::identify_folder(const std::string& /*folder*/)
{
    return {};
}

bool sim_world::is_missing(const std::string& path)
{
    count_call();
    std::string name;
    const folder_place at = place_of_path(path, name);
    sim_board* b = at.board;
    if (b == nullptr)
        return true;
    if (at.left != nullptr)
        return !at.left->files.contains(name);
    if (b->plan.fault == board_fault::pulled_in_read && b->departures > 0 &&
        b->presence == board_presence::there && name == staged_name) {
        b->stays_away = true; // pulled for good as it is read
        leave(static_cast<std::size_t>(b - boards_.data()));
    }
    bool missing = false;
    const sim_folder* files = files_at(*b, missing);
    return files == nullptr ? missing : !files->contains(name);
}

std::string sim_world::first_record_of_chunk(const destination& /*board*/)
{
    count_call();
    return chunk_token(chunk_);
}

folder_look nearest_parent_look(board_world& world, const std::string& folder)
{
    std::string path = folder;
    while (path.size() > 1 && path.ends_with('/'))
        path.pop_back();
    while (path.size() > 1) {
        const std::size_t last = path.rfind('/');
        path.resize(last == 0 ? 1 : last);
        const folder_look look = world.look_at_folder(path);
        if (look.state == folder_state::there)
            return look;
    }
    return {};
}

folder_look sim_world::look_at_nearest_parent(const std::string& folder)
{
    return nearest_parent_look(*this, folder);
}

// Every board of a run found by its label carries it; a dead mount is no drive any more.
std::vector<destination> sim_world::labelled_boards(std::string_view label,
                                                    const board_files& files)
{
    count_call();
    std::vector<destination> found;
    if (plan_.label.empty() || upper(label) != upper(plan_.label))
        return found;
    for (const sim_board& b : boards_) {
        if (b.presence == board_presence::there)
            found.push_back(destination_at(b.prefix, prefix_names::folder_files, files));
    }
    if (!other_drive_.empty())
        found.push_back(destination_at(other_drive_, prefix_names::folder_files, files));
    std::ranges::sort(found, {}, &destination::prefix);
    return found;
}

board_world::clock::time_point sim_world::now()
{
    count_call();
    return now_;
}

bool sim_world::stop_requested()
{
    count_call();
    stop_unseen_ = false;
    stop_seen_ = stop_requested_;
    return stop_requested_;
}

void sim_world::tell(const board_event& event)
{
    if (event.kind != event_kind::waiting)
        check_cause(event); // as the loop saw the world, before a jolt at this call
    count_call();
    if (event.kind == event_kind::waiting) // drawn on the progress line alone
        return;
    events_.push_back({event, now_, chunk_, board_of_destination(event.prefix)});
    const std::string lines = transcript_lines(event, plan_.gang);
    for (std::size_t from = 0; from < lines.size();) {
        const std::size_t end = lines.find('\n', from);
        print_line(lines.substr(from, end - from));
        from = end == std::string::npos ? lines.size() : end + 1;
    }
}

// Each message's cause is what the board did: a refusal told of a board whose last file was
// refused (or that holds an earlier run's fail file), a board gone that left, a failed copy's line
// of a board whose copy failed, a retry of one that refused or whose copy failed, an interruption
// in a run that was stopped.
void sim_world::check_cause(const board_event& event)
{
    const std::size_t board = board_of_destination(event.prefix);
    if (board < boards_.size())
        check_board_cause(event, boards_[board]);
    if (event.kind == event_kind::followed)
        check_followed(event);
    switch (event.kind) {
    case event_kind::send_failed:
        // (a single run stopped during its copy tells it so, the copy cut short or not)
        if (!stop_requested_ && std::ranges::none_of(boards_, &sim_board::last_copy_failed))
            find("the copy is told failed, and none did");
        break;
    case event_kind::retry:
        if (stop_seen_ && !forced_)
            find(event.prefix + " is sent chunk " + std::to_string(chunk_) +
                 " again after the loop saw the stop signal");
        break;
    case event_kind::sending:
        if (stop_requested_ && !forced_)
            find("a send step is announced after the stop signal");
        break;
    case event_kind::interrupted:
        if (!stop_requested_ && !killed_)
            find("the run is told interrupted with no stop");
        break;
    default:
        break;
    }
}

// The cause of a message that names the board `b`.
void sim_world::check_board_cause(const board_event& event, const sim_board& b)
{
    switch (event.kind) {
    case event_kind::refused:
        if (!b.refusal_standing)
            find(b.prefix + " is told refused, and refused nothing since it took a file");
        break;
    case event_kind::gone:
        if (b.departures == 0)
            find(b.prefix + " is told gone, and never left");
        break;
    case event_kind::send_failed_to:
        if (!b.last_copy_failed)
            find(b.prefix + " is told its copy failed, and it did not");
        break;
    case event_kind::retry:
        if (!b.last_copy_failed && !b.refusal_standing)
            find(b.prefix + " is sent chunk " + std::to_string(chunk_) +
                 " again, and took it the first time");
        break;
    case event_kind::not_found:
        if (b.presence == board_presence::there)
            find(b.prefix + " is told not found, and is there");
        break;
    default:
        break;
    }
}

// A board followed to where it came back: the drive there is that board, which the destination
// stands for from then on.
void sim_world::check_followed(const board_event& event)
{
    const std::size_t board = board_of_destination(event.prefix);
    const folder_place at = place_of_folder(
        std::string_view(event.text).substr(0, event.text.empty() ? 0 : event.text.size() - 1));
    if (board >= boards_.size() || at.left != nullptr || at.board != &boards_[board] ||
        at.board->prefix != event.text) {
        find(event.prefix + " is followed to " + event.text + ", which is not that board");
        return;
    }
    for (mount_move& move : boards_[board].moves) {
        if (move.to == event.text)
            move.followed = true;
    }
    tracked_[event.text] = board;
}

void sim_world::trace_line(const std::string& text) const
{
    const auto since = std::chrono::duration_cast<milliseconds>(now_ - start_);
    std::printf("%7lld.%03lld  %s\n", static_cast<long long>(since.count() / 1000),
                static_cast<long long>(since.count() % 1000), text.c_str());
}
