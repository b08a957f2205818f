// The simulated station world: each socket's boards plugged in and pulled out at their moments,
// their copies landing and their answers, the lines typed and the stop signal, all at virtual
// moments that the clock reaches only in wait_for_arrivals; each copy and each line of the station
// checked as it comes.
#include "station_world.hpp"

#include "run/destination.hpp"
#include "run/transcript.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace
{

using std::chrono::milliseconds;

// Device told for the folders of the machine itself: /, /st and a socket's bare mount folder. A
// look that gets it at a socket has found the folder under the mount and no board.
constexpr std::uint64_t machine_device = 1;
constexpr milliseconds open_delay{2};  // from a copy line's start to cp opening its target
constexpr milliseconds fair_look{400}; // more than the station's look interval, and a margin
// File names are kept in upper case as keys of medium and beside, because socket_of_path turns the
// name in a path to upper case before it is looked up.
const std::string staged_name = "FIC1.HEX";
const std::string refusal_name = "FAIL.TXT";

std::string upper(std::string_view name)
{
    std::string text(name);
    // The cast to unsigned char is needed: toupper on a negative char is undefined.
    std::ranges::transform(text, text.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    return text;
}

// How long the station may take at the most: until q or the signal, then each board's image sent
// as often as the retries allow, each answer awaited to the end.
milliseconds time_allowed(const station_run_plan& plan)
{
    // The plan must hold a q line or a stop signal. With neither, end stays at the largest value
    // and the sum at the return overflows.
    milliseconds end = milliseconds::max();
    for (const typed_line& line : plan.lines) {
        if (line.text == "q" || line.text == "Q")
            end = std::min(end, line.at);
    }
    if (plan.stop != stop_kind::none)
        end = std::min(end, plan.stop_at);
    const milliseconds wait(1000 * static_cast<milliseconds::rep>(plan.wait_seconds));
    const auto attempts = static_cast<milliseconds::rep>(plan.retries) + 1;
    const auto chunks = static_cast<milliseconds::rep>(plan.chunks);
    // With q typed at 10 s, a wait of 2 s, 1 retry and 3 chunks: 10000 + 2000 + 5000 + 3 * 2 *
    // (4000 + 2000) = 53000 ms.
    return end + wait + milliseconds(5000) + chunks * attempts * (milliseconds(4000) + wait);
}

// True when the visit's serial number is known and no other physical board of the run has it.
bool known_serial(const station_run_plan& plan, const std::vector<socket_record>& sockets,
                  const visit_record& visit, std::size_t index)
{
    const std::string& serial = plan.sockets[visit.socket].visits[index].serial;
    if (serial.empty())
        return false;
    // Boards are compared by their number and not by visit, so a board plugged in again shares its
    // serial with itself and stays known. The same serial on another board, at this socket or
    // another, makes it unknown.
    for (std::size_t s = 0; s < plan.sockets.size(); ++s) {
        for (std::size_t v = 0; v < plan.sockets[s].visits.size(); ++v) {
            if (plan.sockets[s].visits[v].serial == serial &&
                sockets[s].visits[v].board != visit.board)
                return false;
        }
    }
    return true;
}

} // namespace

// The plan's moments are offsets from start_, and the clock begins there. A plan with no stop
// signal gets the largest time point as stop_at_, which next_happening never reports. The draws
// are seeded from seed and run alone, so that a pair can be replayed.
station_sim_world::station_sim_world(const station_run_plan& plan, bool trace)
    : plan_(plan), trace_(trace), draws_(seeded(plan.seed ^ 0x5ca1ab1e5ca1ab1eULL, plan.run)),
      start_(clock::time_point(std::chrono::hours(1))), now_(start_),
      stop_at_(plan.stop == stop_kind::none ? clock::time_point::max() : start_ + plan.stop_at),
      time_bound_(start_ + time_allowed(plan)), quit_at_(clock::time_point::max())
{
    const auto looks = static_cast<std::uint64_t>(time_allowed(plan) / milliseconds(45));
    // The bound on calls grows with the time allowed, so a long but honest run is not taken for a
    // hang. For 53000 ms and two sockets: 53000 / 45 = 1177 looks, and 50000 + 60 * 1187 * 2 =
    // 192440 calls.
    call_bound_ = 50000 + 60 * (looks + 10) * plan.sockets.size();
    std::size_t boards = 0;
    for (std::size_t s = 0; s < plan.sockets.size(); ++s) {
        socket_record socket;
        socket.prefix = socket_prefix(s);
        // The prefix without its last slash, /st/s1 for /st/s1/, which is the form that
        // socket_of_folder compares with.
        socket.folder = socket.prefix.substr(0, socket.prefix.size() - 1);
        // A socket with same_device keeps this device for the whole run. Any other has 0 until its
        // first board comes, and then a new one from next_device_ at each mount.
        socket.device = plan.sockets[s].same_device ? 0x5e000 + s : 0;
        socket.empty_since = start_;
        socket.last_end = start_;
        for (std::size_t v = 0; v < plan.sockets[s].visits.size(); ++v) {
            visit_record visit;
            visit.socket = s;
            // Boards are numbered across all sockets, so equal numbers mean one physical board. A
            // visit that is plugged back takes the number of the visit before it, hence the first
            // visit of a socket must not be marked so.
            visit.board =
                plan.sockets[s].visits[v].plugged_back ? socket.visits.back().board : boards++;
            socket.visits.push_back(visit);
        }
        sockets_.push_back(std::move(socket));
        // Only the first visit is scheduled here; pull schedules the next one once its board has
        // left. The socket must already be in sockets_, because schedule reads its session and its
        // visit.
        if (!plan.sockets[s].visits.empty())
            schedule(start_ + plan.sockets[s].visits.front().gap, s, action_kind::arrive);
    }
    // A second pass, since known_serial compares the board numbers of all sockets, and they must
    // all be given out first.
    for (socket_record& socket : sockets_) {
        for (std::size_t v = 0; v < socket.visits.size(); ++v)
            socket.visits[v].known = known_serial(plan, sockets_, socket.visits[v], v);
    }
}

void station_sim_world::find(const std::string& finding)
{
    findings_.push_back(finding);
    if (trace_)
        trace_line("FOUND: " + finding);
}

void station_sim_world::trace_line(const std::string& text) const
{
    const auto since = std::chrono::duration_cast<milliseconds>(now_ - start_);
    // Seconds and milliseconds of virtual time since the start: 61005 ms is printed as 61.005.
    std::printf("%7lld.%03lld  %s\n", static_cast<long long>(since.count() / 1000),
                static_cast<long long>(since.count() % 1000), text.c_str());
}

// Counts the station's calls to catch a loop in which virtual time stands still, which time_bound_
// alone would not end.
void station_sim_world::count_call()
{
    ++calls_;
    if (calls_ > call_bound_)
        force_stop("the station called the world more than " + std::to_string(call_bound_) +
                   " times");
    // The forced stop is only a request that the station has to heed. If it goes on calling up to
    // eight times the bound, nothing here can make it return, so the process ends after telling
    // how to replay the run.
    if (calls_ > 8 * call_bound_) {
        std::fprintf(stderr,
                     "board_sim: station seed %llu run %llu goes on after the world stopped it; "
                     "replay: board_sim --station --seed %llu --run %llu --trace\n",
                     static_cast<unsigned long long>(plan_.seed),
                     static_cast<unsigned long long>(plan_.run),
                     static_cast<unsigned long long>(plan_.seed),
                     static_cast<unsigned long long>(plan_.run));
        std::exit(2);
    }
}

// The station hangs: the world stops it as a stop signal would, so that it ends.
void station_sim_world::force_stop(const std::string& why)
{
    // Only the first reason is recorded. Later calls come here again at each counted call past the
    // bound and must not add the same finding.
    if (forced_)
        return;
    forced_ = true;
    find("hang: " + why);
    stop_ = true;
    // The running commands end whatever kind of stop the plan has, so that a station waiting for
    // them gets their results at once.
    for (command& c : commands_) {
        if (!c.ended)
            end_command(c, command_status::interrupted);
    }
}

socket_record* station_sim_world::socket_of_folder(const std::string& folder)
{
    std::string name = folder;
    // The size check keeps the root folder "/" from becoming an empty name.
    while (name.size() > 1 && name.ends_with('/'))
        name.pop_back();
    const auto at = std::ranges::find(sockets_, name, &socket_record::folder);
    return at == sockets_.end() ? nullptr : &*at;
}

socket_record* station_sim_world::socket_of_path(const std::string& path, std::string& name)
{
    for (socket_record& s : sockets_) {
        // The prefix ends with a slash, so a path under /st/s10/ does not match /st/s1/. When no
        // socket matches, name is left as it was.
        if (path.starts_with(s.prefix)) {
            name = upper(std::string_view(path).substr(s.prefix.size()));
            return &s;
        }
    }
    return nullptr;
}

// Gives the number of the board whose run goes on at that socket. 0 stands both for no run and for
// a prefix that is no socket's.
std::uint64_t station_sim_world::run_at(const std::string& prefix) const
{
    const auto at = std::ranges::find(sockets_, prefix, &socket_record::prefix);
    return at == sockets_.end() ? 0 : at->run;
}

station_board_record* station_sim_world::record_of(std::uint64_t number)
{
    // Board numbers start at 1 and follow the order of taken_, so number 3 is at index 2. 0, the
    // value for no run, gives null.
    return number == 0 || number > taken_.size() ? nullptr : &taken_[number - 1];
}

// The socket changed (a board came, left, went away or came back): a look is needed to see it.
void station_sim_world::change(socket_record& s)
{
    // A new session makes stale whatever was begun under the old one: apply drops its scheduled
    // leaving or return, and end_command fails a copy that was opened before. Code that schedules
    // for the new state must therefore call change first.
    ++s.session;
    s.looked = false;
    if (!s.mounted) {
        s.empty_since = now_;
        // Remembers that the socket was empty at some time since the last end line, which
        // told_arrival needs before it accepts the same visit a second time.
        s.empty_after_end = true;
    }
    if (trace_) {
        std::string text =
            s.prefix + (s.mounted ? " there (device " + std::to_string(s.device) + ")" : " empty") +
            ", holds";
        for (const auto& [name, chunk] : s.mounted ? s.medium : s.beside)
            text += " " + name;
        trace_line(text);
    }
}

// Stamps the action with the socket's session and visit as they are now, so that apply can tell
// later whether it still concerns the board there.
void station_sim_world::schedule(sim_time at, std::size_t socket, action_kind kind)
{
    const socket_record& s = sockets_[socket];
    actions_.push_back(
        {at, socket, kind, s.session, s.current < 0 ? 0 : static_cast<std::size_t>(s.current)});
}

// Gives in `at` the earliest moment still to come, and false when it lies after the target or when
// there is none. It changes nothing; happen_at does what is due.
bool station_sim_world::next_happening(sim_time target, sim_time& at) const
{
    at = clock::time_point::max();
    // Once the stop has come its moment must not count any more: happen_at would do nothing for
    // it, and the loop in wait_for_arrivals would meet it again without end.
    if (!stop_)
        at = stop_at_;
    for (const action& a : actions_)
        at = std::min(at, a.at);
    for (const command& c : commands_) {
        // A command has two moments. Until its target is opened the next one is opens, and only
        // open_command works out when a copy ends.
        if (!c.ended)
            at = std::min(at, c.where == place::unresolved ? c.opens : c.ends);
    }
    if (next_line_ < plan_.lines.size())
        at = std::min(at, start_ + plan_.lines[next_line_].at);
    return at <= target && at != clock::time_point::max();
}

// What comes at `at`; true when the station would wake for it (a command's end, a mount, a line
// typed, the signal).
bool station_sim_world::happen_at(sim_time at)
{
    bool wake = false;
    // The order here settles ties: the signal first, then targets opened, then commands ended, and
    // the boards' moves last. So a copy that ends at the very moment its board is pulled out still
    // lands, and one that ends with Ctrl-C is interrupted.
    if (!stop_ && stop_at_ <= at) {
        signal();
        wake = true;
    }
    // The line is not consumed here. Until typed_lines reads it, it wakes each further wait at
    // once, as unread input would.
    if (next_line_ < plan_.lines.size() && start_ + plan_.lines[next_line_].at <= at)
        wake = true;
    // Opening a target does not wake the station, which can't see that step of its cp.
    for (command& c : commands_) {
        if (!c.ended && c.where == place::unresolved && c.opens <= at)
            open_command(c);
    }
    for (command& c : commands_) {
        if (!c.ended && c.where != place::unresolved && c.ends <= at) {
            end_command(c, c.status);
            wake = true;
        }
    }
    for (std::size_t i = 0; i < actions_.size();) {
        if (actions_[i].at <= at) {
            // Copied and erased before it is applied, because apply may add to actions_ and so
            // move its elements. The search then begins again at the front, since the list has
            // changed.
            const action a = actions_[i];
            actions_.erase(actions_.begin() + static_cast<std::ptrdiff_t>(i));
            apply(a);
            wake = true;
            i = 0;
        } else {
            ++i;
        }
    }
    return wake;
}

// The stop signal comes: with Ctrl-C the command lines running end interrupted.
void station_sim_world::signal()
{
    stop_ = true;
    if (trace_)
        trace_line(plan_.stop == stop_kind::ctrl_c ? "Ctrl-C" : "SIGTERM");
    for (command& c : commands_) {
        // With SIGTERM the commands are left to run and end at their own moments.
        if (!c.ended && plan_.stop == stop_kind::ctrl_c)
            end_command(c, command_status::interrupted);
    }
}

void station_sim_world::apply(const action& a)
{
    socket_record& s = sockets_[a.socket];
    // A pull is the operator's and holds for the whole visit, through all the times the board goes
    // away and comes back, so it is matched by visit. Leaving and returning belong to one session
    // and lapse when it changes. An arrival is for an empty socket and needs no match.
    if (a.kind == action_kind::pull ? s.current != static_cast<std::ptrdiff_t>(a.visit)
                                    : a.kind != action_kind::arrive && a.session != s.session)
        return; // meant for a board that has gone since
    // Null while the socket is empty. A go_away that passed the test above has a visit, because
    // pull raises the session on both of its paths.
    const station_visit* const visit =
        s.current < 0 ? nullptr
                      : &plan_.sockets[a.socket].visits[static_cast<std::size_t>(s.current)];
    switch (a.kind) {
    case action_kind::arrive:
        arrive(a.socket);
        break;
    case action_kind::pull:
        pull(a.socket);
        break;
    case action_kind::go_away:
        if (s.mounted) {
            s.mounted = false;
            // The fail file is written while the board is away, so the station can find it only
            // after the return.
            if (s.refusal_due)
                s.medium[refusal_name] = 0;
            s.refusal_due = false;
            // change must come before the return is scheduled: it raises the session, and a return
            // stamped with the old one would be dropped, leaving the board away.
            change(s);
            schedule(now_ + visit->away_time, a.socket, action_kind::come_back);
        }
        break;
    case action_kind::come_back:
        s.mounted = true;
        s.medium.erase(staged_name); // taken: the board removed it
        if (!plan_.sockets[a.socket].same_device)
            s.device = next_device_++;
        change(s);
        break;
    }
}

void station_sim_world::arrive(std::size_t socket)
{
    socket_record& s = sockets_[socket];
    const std::size_t index = s.next_visit++;
    const station_visit& plan = plan_.sockets[socket].visits[index];
    // The socket's free time counts from the later of its emptying and its last end line. Emptied
    // at 10.0 s, with the end told at 10.3 s, it has been free for 300 ms at 10.6 s, less than
    // fair_look, so a board coming then is not one that must be taken.
    visit_record& visit = s.visits[index];
    // A board to be taken: at a socket no board's run goes on at, seen empty since the last end.
    // (but one with the serial number of the last board programmed there, which may be that one)
    visit.due_to_be_taken = s.run == 0 && now_ - std::max(s.empty_since, s.last_end) >= fair_look &&
                            (plan.serial.empty() || plan.serial != s.last_ok_serial);
    s.current = static_cast<std::ptrdiff_t>(index);
    s.mounted = true;
    // A visit starts with nothing on the board, even for one plugged in again. The files in beside
    // stay, as they lie in the machine's folder and not on a board.
    s.medium.clear();
    s.refused_once = false;
    s.refusal_due = false;
    if (!plan_.sockets[socket].same_device)
        s.device = next_device_++;
    visit.came = true;
    visit.arrived = now_;
    // A board that comes while a run goes on takes the place of the one that was taken, or is that
    // one put back.
    if (station_board_record* const run = record_of(s.run); run != nullptr) {
        const visit_record& before = s.visits[run->visit];
        run->swapped = true;
        // The swap counts as unseen when a serial is unknown or shared, or when the same board
        // returns. It stays so for the rest of the run, and check_landing and check_copy_start
        // then hold their findings back, since the station could not tell the boards apart.
        run->unseen_swap =
            run->unseen_swap || !visit.known || !before.known || before.board == visit.board;
    }
    if (trace_)
        trace_line(s.prefix + " board " + std::to_string(visit.board + 1) + " plugged in");
    change(s);
    // Scheduled only once s.current is set, because schedule stamps the pull with that visit.
    if (plan.departure == station_departure::at_moment)
        schedule(now_ + plan.leave_after, socket, action_kind::pull);
}

void station_sim_world::pull(std::size_t socket)
{
    socket_record& s = sockets_[socket];
    if (s.current < 0)
        return;
    visit_record& visit = s.visits[static_cast<std::size_t>(s.current)];
    visit.left = true;
    visit.departed = now_;
    // A board can be pulled out while it is away from the system. If the station has already seen
    // the socket empty, nothing it can see changes, so looked and empty_since must stay as they
    // are.
    const bool was_there = s.mounted;
    s.current = -1;
    s.mounted = false;
    s.medium.clear();
    if (trace_)
        trace_line(s.prefix + " board " + std::to_string(visit.board + 1) + " pulled out");
    if (was_there || !s.looked)
        change(s);
    else
        ++s.session; // away already: its return is cancelled, and the socket stays as it was seen
    // The gap of the next visit runs from this moment, so a board with no departure leaves the
    // later visits of its socket unused.
    if (s.next_visit < s.visits.size())
        schedule(now_ + plan_.sockets[socket].visits[s.next_visit].gap, socket,
                 action_kind::arrive);
}

// Where the copy goes, once cp opens its target: the board there, its bare folder while no board
// is there, and nowhere (a failure) otherwise.
void station_sim_world::open_command(command& c)
{
    socket_record& s = sockets_[c.socket];
    // Kept to tell at the copy's end whether the same board has been there all the time since cp
    // opened its target.
    c.session = s.session;
    if (s.mounted) {
        const station_visit& visit =
            plan_.sockets[c.socket].visits[static_cast<std::size_t>(s.current)];
        c.where = place::medium;
        c.visit = s.current;
        // The copy takes 80 to 120 percent of the visit's copy time: 50 ms with a draw of 90 gives
        // 45 ms.
        c.ends = c.opens + std::chrono::duration_cast<milliseconds>(
                               visit.copy_time *
                               static_cast<milliseconds::rep>(between(draws_, 80, 120)) / 100);
    } else if (plan_.sockets[c.socket].bare_away) {
        // The file goes to the folder under the mount point. The station finds it there while no
        // board is mounted, and it does not reach the board that comes back.
        c.where = place::beside;
        c.ends = c.opens + milliseconds(5);
    } else {
        c.where = place::nowhere;
        c.ends = c.opens + milliseconds(1);
        c.status = command_status::failure;
    }
}

void station_sim_world::end_command(command& c, command_status status)
{
    c.ended = true;
    // Set to the present moment, since a stop can end a command before its time.
    c.ends = now_;
    c.status = status;
    // A remove line needs nothing more here: its file was erased when it started.
    if (c.copy) {
        socket_record& s = sockets_[c.socket];
        // The copy counts only if the session is the one it was opened in. A board that left and
        // came back in between has another session, and the copy fails although a board is there.
        if (c.where == place::medium && s.session == c.session && s.mounted &&
            status == command_status::success) {
            // The check comes before receive, which moves visit.got on and would hide a gap.
            check_landing(s, c);
            receive(s, c.chunk);
        } else if (c.where == place::medium) {
            // An interrupted copy stays interrupted, so that the station can tell a stop from a
            // board that went away.
            c.status = status == command_status::interrupted ? status : command_status::failure;
        } else if (c.where == place::beside) {
            s.beside[staged_name] = c.chunk;
        }
    }
    if (trace_) {
        // Indexed by the value of command_status, so the words must stay in the order of its
        // values.
        const char* const statuses[] = {"success", "failure", "interrupted"};
        trace_line("ended " + std::to_string(c.id) + ": " + statuses[static_cast<int>(c.status)]);
    }
}

// The board there takes the chunk or refuses it, and answers as its model does.
void station_sim_world::receive(socket_record& s, std::uint64_t chunk)
{
    // The socket's index comes from its place in sockets_, so s must be an element of it and not a
    // copy.
    const auto socket = static_cast<std::size_t>(&s - sockets_.data());
    const station_visit& plan = plan_.sockets[socket].visits[static_cast<std::size_t>(s.current)];
    visit_record& visit = s.visits[static_cast<std::size_t>(s.current)];
    // With refuse_chunk 3 and refuse_always false, the first copy of chunk 3 is refused and a
    // second one taken. With refuse_always each one is refused.
    const bool refused = chunk == plan.refuse_chunk && (plan.refuse_always || !s.refused_once);
    s.refused_once = s.refused_once || refused;
    // received lists each copy that lands, while got counts only an unbroken row from chunk 1:
    // after chunks 1, 2 and 4 it is 2, and chunk 2 sent again leaves it as it is.
    visit.received.push_back({chunk, !refused});
    // (a board that goes away after each file tells its refusal once away: without --wait, the
    // station can't see it, and the chunk counts as got)
    if ((!refused || (plan.goes && plan_.wait_seconds == 0)) && chunk == visit.got + 1)
        visit.got = chunk;
    // The new file replaces the last one, even if it is refused, and an old fail file goes, so the
    // answer found later belongs to this chunk.
    s.medium[staged_name] = chunk;
    s.medium.erase(refusal_name);
    if (refused && !plan.goes)
        s.medium[refusal_name] = 0;
    s.refusal_due = refused && plan.goes; // it writes its fail file once it left
    if (trace_)
        trace_line(s.prefix + (refused ? " refuses chunk " : " takes chunk ") +
                   std::to_string(chunk));
    if (plan.goes)
        schedule(now_ + plan.leave_delay, socket, action_kind::go_away);
}

// A copy lands on a board that did not take every chunk before it since it came, where its
// identity tells it: a board swapped during its image goes on from where the last one was.
void station_sim_world::check_landing(const socket_record& s, const command& c)
{
    const visit_record& visit = s.visits[static_cast<std::size_t>(c.visit)];
    // With got at 2, chunk 3 is the next and chunk 2 a retry, while chunk 4 is a finding. Only the
    // visit this run was taken from is judged here; a board that came later is the concern of
    // check_copy_start.
    if (visit.known && c.chunk > visit.got + 1 && visit.run != 0 && visit.run == s.run &&
        !record_of(visit.run)->unseen_swap)
        find(s.prefix + ": chunk " + std::to_string(c.chunk) + " lands on board " +
             std::to_string(visit.board + 1) + " (serial " +
             plan_.sockets[c.socket].visits[static_cast<std::size_t>(c.visit)].serial +
             "), which took chunks 1 to " + std::to_string(visit.got) + " since it came");
}

// Judges a copy by what the station could know when it started it, while check_landing judges it
// by the board it reached.
void station_sim_world::check_copy_start(const socket_record& s, std::uint64_t chunk)
{
    const std::string what = "chunk " + std::to_string(chunk) + " to " + s.prefix;
    if (s.run == 0)
        find("a copy of " + what + ", where the station runs no board");
    // looked is true only while nothing has changed since the last look. A board that left
    // unnoticed therefore makes no finding here.
    if (!s.mounted && s.looked)
        find("a copy of " + what + ", seen empty");
    // After a forced stop the hang is already recorded, and its consequences are not reported as
    // further findings.
    if (stop_seen_ && !forced_)
        find("a copy of " + what + " starts after the stop signal was seen");
    if (s.mounted && s.looked && s.current >= 0 && s.run != 0) {
        // The board there came since the one taken was, and the look could tell them apart.
        const visit_record& there = s.visits[static_cast<std::size_t>(s.current)];
        const station_board_record* const run = record_of(s.run);
        if (run != nullptr && there.run != s.run && there.known && !run->unseen_swap &&
            s.visits[run->visit].known)
            find("a copy of " + what + " goes to board " + std::to_string(there.board + 1) +
                 " (serial " +
                 plan_.sockets[static_cast<std::size_t>(&s - sockets_.data())]
                     .visits[static_cast<std::size_t>(s.current)]
                     .serial +
                 "), not the board taken as " + std::to_string(s.run));
    }
}

filled_chunk station_sim_world::fill_chunk(std::uint64_t /*chunk*/)
{
    // The call is recorded and answered with an empty result, so the run goes on and later
    // findings still come out.
    find("the station's world is asked to fill the chunk file");
    return {};
}

std::string station_sim_world::refusal_of_chunk(chunk_result /*result*/)
{
    return {};
}

void station_sim_world::show_progress(std::uint64_t /*chunk*/, std::uint64_t /*position*/,
                                      std::uint64_t /*boards*/, bool /*last*/)
{
}

command_id station_sim_world::start_copy(const destination& board, std::uint64_t chunk)
{
    count_call();
    command c;
    c.id = next_id_++;
    c.copy = true;
    c.chunk = chunk;
    // Where the copy goes is left open until this moment, so a board pulled out in the 2 ms
    // between is missed, as with a real cp.
    c.opens = now_ + open_delay;
    c.ends = now_;
    socket_record* const s = socket_of_folder(board.folder);
    // The command is kept as already failed, so the station still gets a result for its id at the
    // next wait.
    if (s == nullptr) {
        find("a copy for no socket: " + board.prefix);
        c.ended = true;
        c.status = command_status::failure;
        commands_.push_back(c);
        return c.id;
    }
    c.socket = static_cast<std::size_t>(s - sockets_.data());
    if (trace_)
        trace_line("start " + std::to_string(c.id) + ": copy chunk " + std::to_string(chunk) +
                   " to " + s->prefix);
    check_copy_start(*s, chunk);
    if (station_board_record* const run = record_of(s->run); run != nullptr) {
        // One bit for each of the first 64 chunks: chunk 1 sets bit 0, chunk 64 bit 63. A shift by
        // 64 or more would be undefined, so for later chunks only last_copied tells how far the
        // copies went.
        if (chunk >= 1 && chunk <= 64)
            run->copied |= std::uint64_t{1} << (chunk - 1);
        run->last_copied = std::max(run->last_copied, chunk);
    }
    commands_.push_back(c);
    return c.id;
}

command_id station_sim_world::start_remove(const destination& board, const std::string& path)
{
    count_call();
    command c;
    c.id = next_id_++;
    c.opens = now_;
    std::string name;
    socket_record* const s = socket_of_path(path, name);
    // The path must lie at the very socket of the board it is said to be for, and not just at some
    // socket.
    if (s == nullptr || s->prefix != board.prefix) {
        find("a remove line for no socket: " + path);
        c.ended = true;
        c.status = command_status::failure;
        commands_.push_back(c);
        return c.id;
    }
    c.socket = static_cast<std::size_t>(s - sockets_.data());
    c.name = name;
    if (trace_)
        trace_line("start " + std::to_string(c.id) + ": remove " + path);
    // rm deletes at once, where the socket's folder is now; its sync takes the rest of the line.
    const bool bare = !s->mounted && plan_.sockets[c.socket].bare_away;
    std::map<std::string, std::uint64_t>* const files = s->mounted ? &s->medium
                                                        : bare     ? &s->beside
                                                                   : nullptr;
    // Erasing a file that is not there does nothing and still counts as success; only a missing
    // folder makes the line fail.
    if (files != nullptr)
        files->erase(name);
    // For a remove line the place only has to be other than unresolved, so that open_command
    // leaves it alone and its end time holds. end_command reads the place for copies only, so
    // medium serves for the bare folder too.
    c.where = files == nullptr ? place::nowhere : place::medium;
    c.session = s->session;
    c.status = files == nullptr ? command_status::failure : command_status::success;
    c.ends = now_ + milliseconds(static_cast<milliseconds::rep>(between(draws_, 5, 30)));
    commands_.push_back(c);
    return c.id;
}

std::vector<ended_command> station_sim_world::wait_for_commands(clock::time_point until)
{
    // The wait is still carried out, so one wrong call does not stall the run.
    find("the station waits for commands, not for arrivals");
    return wait_for_arrivals(until);
}

// The one method that moves the clock. It goes from one happening to the next until one would wake
// the station or the target is reached, then tells the commands ended since the last call. An
// empty answer can mean a board, a typed line, the signal or just the time.
std::vector<ended_command> station_sim_world::wait_for_arrivals(clock::time_point until)
{
    count_call();
    stop_seen_ = stop_seen_ || stop_;
    const auto ended = [this] { // told once, and then forgotten
        std::vector<ended_command> told;
        for (const command& c : commands_) {
            if (c.ended)
                told.push_back({c.id, c.status});
        }
        std::erase_if(commands_, [](const command& c) { return c.ended; });
        return told;
    };
    // Commands that ended outside a wait, such as a copy for no socket, are told at once without
    // time passing.
    std::vector<ended_command> done = ended();
    if (!done.empty())
        return done;
    // The bound on time holds until the stop is forced. After that the station may wait as long as
    // it asks, since it needs time to finish.
    const sim_time target = forced_ ? until : std::min(until, time_bound_);
    sim_time at;
    if (!next_happening(target, at) && target == clock::time_point::max()) {
        force_stop("the station waits with nothing to come and no time set");
        return ended();
    }
    while (next_happening(target, at)) {
        // The clock must not go back: a line typed earlier and not read yet has its moment in the
        // past. The same holds below for a target already passed.
        now_ = std::max(now_, at);
        if (happen_at(at))
            return ended();
    }
    now_ = std::max(now_, target);
    // Comes before the last call of ended, so the commands that the forced stop interrupts are
    // told in this same answer.
    if (now_ >= time_bound_)
        force_stop("the station goes on past the time its options allow");
    return ended();
}

folder_look station_sim_world::look_at_folder(const std::string& folder)
{
    count_call();
    socket_record* const s = socket_of_folder(folder);
    if (s == nullptr) {
        std::string name = folder;
        while (name.size() > 1 && name.ends_with('/'))
            name.pop_back();
        if (name == "/" || name == "/st")
            return {folder_state::there, machine_device, name == "/", false, 0};
        return {};
    }
    // From here the station is held to what it saw: until the next change, a copy to this socket
    // is judged against this look.
    s->looked = true;
    if (s->mounted)
        return {folder_state::there, s->device, true, false, 0};
    // An empty socket looks like a plain folder on the machine's own disk, and only the device and
    // the false after it tell it from a board.
    if (plan_.sockets[static_cast<std::size_t>(s - sockets_.data())].bare_away)
        return {folder_state::there, machine_device, false, false, 0};
    return {};
}

folder_look station_sim_world::look_at_nearest_parent(const std::string& folder)
{
    return nearest_parent_look(*this, folder);
}

// Reading a file does not set looked, unlike look_at_folder, board_at and identify_disk. The
// station is thus not taken to have seen from a file alone which board is there.
file_probe station_sim_world::probe_file(const std::string& path)
{
    count_call();
    std::string name;
    socket_record* const s = socket_of_path(path, name);
    if (s == nullptr)
        return {};
    const bool bare =
        !s->mounted && plan_.sockets[static_cast<std::size_t>(s - sockets_.data())].bare_away;
    const std::map<std::string, std::uint64_t>* const files = s->mounted ? &s->medium
                                                              : bare     ? &s->beside
                                                                         : nullptr;
    if (files == nullptr || !files->contains(name))
        return {};
    // The number stored with a file is the chunk last copied to it, and its text is made from
    // that. The fail file's number is not used.
    return {file_kind::regular,
            name == refusal_name ? "The transfer timed out" : chunk_token(files->at(name))};
}

folder_identity station_sim_world::identify_folder(const std::string& /*folder*/)
{
    return {};
}

disk_identity station_sim_world::identify_disk(const std::string& folder)
{
    count_call();
    socket_record* const s = socket_of_folder(folder);
    if (s == nullptr || !s->mounted)
        return {};
    s->looked = true;
    const auto socket = static_cast<std::size_t>(s - sockets_.data());
    // The serial belongs to the visit and may be empty, while the path belongs to the socket:
    // socket 0 gives usb-0:1 for each board plugged in there. Only the serial can tell two of them
    // apart.
    return {plan_.sockets[socket].visits[static_cast<std::size_t>(s->current)].serial,
            "pci-0000:00:14.0-usb-0:" + std::to_string(socket + 1) + ":1.0-scsi-0:0:0:0"};
}

bool station_sim_world::is_missing(const std::string& path)
{
    count_call();
    std::string name;
    socket_record* const s = socket_of_path(path, name);
    if (s == nullptr)
        return true;
    const bool bare =
        !s->mounted && plan_.sockets[static_cast<std::size_t>(s - sockets_.data())].bare_away;
    const std::map<std::string, std::uint64_t>* const files = s->mounted ? &s->medium
                                                              : bare     ? &s->beside
                                                                         : nullptr;
    // A path at no socket, or at one whose folder is gone, counts as missing as well.
    return files == nullptr || !files->contains(name);
}

std::string station_sim_world::first_record_of_chunk(const destination& /*board*/)
{
    count_call();
    return chunk_token(0); // no board renames the chunk file here
}

std::vector<destination> station_sim_world::labelled_boards(std::string_view /*label*/,
                                                            const board_files& /*files*/)
{
    find("a station by sockets asks for the boards of a label");
    return {};
}

bool station_sim_world::board_at(const std::string& folder)
{
    count_call();
    socket_record* const s = socket_of_folder(folder);
    if (s == nullptr) {
        find("the station looks for a board at " + folder + ", no socket");
        return false;
    }
    s->looked = true;
    return s->mounted;
}

std::vector<std::string> station_sim_world::typed_lines()
{
    count_call();
    std::vector<std::string> lines;
    // Gives the lines whose moment has come, each of them once; later ones wait until the clock
    // gets there.
    while (next_line_ < plan_.lines.size() && start_ + plan_.lines[next_line_].at <= now_) {
        const std::string& text = plan_.lines[next_line_++].text;
        if (trace_)
            trace_line("typed \"" + text + "\"");
        // Each line other than q allows one not_understood event, and tell counts it down again.
        if (text != "q" && text != "Q")
            ++junk_read_;
        lines.push_back(text);
    }
    return lines;
}

board_world::clock::time_point station_sim_world::now()
{
    count_call();
    return now_;
}

bool station_sim_world::stop_requested()
{
    count_call();
    // Set apart from stop_, since the signal may come before the station has had a chance to
    // notice it. The checks on new copies and new boards hold only from when it was seen.
    stop_seen_ = stop_seen_ || stop_;
    return stop_;
}

// First step of a board's run. The order expected is desk_take, then the arrival told, then the
// end line, then desk_end.
bool station_sim_world::desk_take(std::uint64_t number, const destination& board)
{
    count_call();
    // Numbers go up by one from 1. A refused take is not recorded, so it does not use one up.
    if (number != taken_.size() + 1)
        find("the desk is asked for board " + std::to_string(number) + " after " +
             std::to_string(taken_.size()) + " were taken");
    if (refused_take_)
        find("the desk is asked for board " + std::to_string(number) +
             " after it had no number left");
    if (quitting_ || (stop_seen_ && !forced_))
        find("the desk is asked for board " + std::to_string(number) + " at " + board.prefix +
             " after q or the stop signal");
    // With numbers at 2, boards 1 and 2 are taken and the request for board 3 gets false. From
    // then on the station is to end as after q, so quitting_ is set here before any event tells
    // it.
    if (plan_.numbers > 0 && number > plan_.numbers) {
        refused_take_ = true;
        quitting_ = true;
        quit_at_ = std::min(quit_at_, now_);
        if (trace_)
            trace_line("no number left for board " + std::to_string(number));
        return false;
    }
    socket_record* const s = socket_of_folder(board.folder);
    if (s == nullptr || s->current < 0 || !s->mounted) {
        find("the desk is asked for board " + std::to_string(number) + " at " + board.prefix +
             ", where no board is");
    }
    // Recorded even after a finding above, so that the later events with this number still have a
    // record to be checked against.
    station_board_record record;
    record.number = number;
    record.socket = s == nullptr ? 0 : static_cast<std::size_t>(s - sockets_.data());
    record.visit = s == nullptr || s->current < 0 ? 0 : static_cast<std::size_t>(s->current);
    record.arrived = now_;
    taken_.push_back(record);
    return true;
}

void station_sim_world::desk_end(std::uint64_t number, const destination& board, double seconds)
{
    count_call();
    station_board_record* const record = record_of(number);
    if (record == nullptr) {
        find("a row for board " + std::to_string(number) + ", never taken");
        return;
    }
    ++record->rows;
    // Kept beside the outcome of the end line in record->ok: the two come from different sources,
    // the board's standing here and the event there.
    record->row_ok = board.standing.state == board_state::in_run;
    record->row_seconds = seconds;
    if (!record->ended)
        find("the row of board " + std::to_string(number) + " comes before its end line");
    if (board.prefix != sockets_[record->socket].prefix)
        find("the row of board " + std::to_string(number) + " names " + board.prefix);
    // The time is worked out again from the virtual clock, which calls like this one do not move.
    // A board taken at 3.2 s with its row at 10.7 s must give 7.5 s; the tolerance only covers
    // rounding.
    const double since = std::chrono::duration<double>(now_ - record->arrived).count();
    if (std::fabs(since - seconds) > 1e-6)
        find("the row of board " + std::to_string(number) + " gives " + std::to_string(seconds) +
             " s, and it came " + std::to_string(since) + " s ago");
}

// The end line of a board: once, for a board whose run goes on at that socket.
void station_sim_world::told_end(const board_event& event, bool ok)
{
    station_board_record* const record = record_of(event.number);
    if (record == nullptr) {
        find("an end line for board " + std::to_string(event.number) + ", never taken");
        return;
    }
    // Counted before the check for a second one, so the record also shows how many end lines came.
    // The rest of the state changes at the first one only.
    ++record->end_lines;
    if (record->ended) {
        find("a second end line for board " + std::to_string(event.number));
        return;
    }
    record->ended = true;
    record->ended_at = now_;
    record->ok = ok;
    record->failed_chunk = ok ? 0 : event.count;
    socket_record& s = sockets_[record->socket];
    if (event.prefix != s.prefix)
        find("the end line of board " + std::to_string(event.number) + " names " + event.prefix);
    if (s.run != event.number)
        find("the end line of board " + std::to_string(event.number) + " at " + s.prefix +
             ", where board " + std::to_string(s.run) + " runs");
    // The socket is free from here: messages of a board there become findings, and a new board may
    // be taken.
    s.run = 0;
    s.last_end = now_;
    // True at once if the board is already out; otherwise change sets it when the socket empties.
    // Until then the same visit must not be taken again.
    s.empty_after_end = !s.mounted;
    visit_record& visit = s.visits[record->visit];
    // last_ok needs a serial that no other board has, since only that proves which board it was.
    // last_ok_serial also takes a shared one, because the station itself sees no more than the
    // serial.
    if (ok && visit.known)
        s.last_ok = static_cast<std::ptrdiff_t>(visit.board);
    if (ok && !plan_.sockets[record->socket].visits[record->visit].serial.empty())
        s.last_ok_serial = plan_.sockets[record->socket].visits[record->visit].serial;
    // The operator pulls the board out once the socket says it is done.
    const station_visit& plan = plan_.sockets[record->socket].visits[record->visit];
    // Only if the board of this run is still the one plugged in. Another may have come in its
    // place, and the pull would then take that one out.
    if (plan.departure == station_departure::after_end && s.current >= 0 &&
        static_cast<std::size_t>(s.current) == record->visit)
        schedule(now_ + plan.leave_after, record->socket, action_kind::pull);
}

// A board taken: the one the desk was just asked for, at a socket where no run goes on, and not
// the socket's last board while it has not left, nor the board just programmed there.
void station_sim_world::told_arrival(const board_event& event)
{
    station_board_record* const record = record_of(event.number);
    // The arrival must be told for the latest number taken, before the desk is asked for another
    // board.
    if (record == nullptr || event.number != taken_.size()) {
        find("board " + std::to_string(event.number) + " arrives, not the one the desk took");
        return;
    }
    socket_record& s = sockets_[record->socket];
    const std::string name = "board " + std::to_string(event.number);
    if (event.prefix != s.prefix)
        find(name + " arrives at " + event.prefix + ", taken at " + s.prefix);
    if (s.run != 0)
        find(name + " arrives at " + s.prefix + ", where board " + std::to_string(s.run) + " runs");
    if (quitting_ || (stop_seen_ && !forced_))
        find(name + " is taken after q or the stop signal");
    visit_record& visit = s.visits[record->visit];
    // Two ways of taking a board wrongly: the same visit again though the socket has not been
    // empty since its end, or the last good board plugged in again, which its serial shows. A
    // board that failed may be taken again after it has left.
    if (visit.run != 0 && !s.empty_after_end)
        find(name + " at " + s.prefix + " is the board taken as " + std::to_string(visit.run) +
             ", which has not left the socket since");
    else if (s.last_run != 0 && visit.known &&
             s.last_ok == static_cast<std::ptrdiff_t>(visit.board))
        find(name + " at " + s.prefix + " is the board just programmed there, plugged back");
    visit.run = event.number;
    // Files that landed during this visit before the run are kept apart by this count from those
    // of the run itself.
    visit.files_before_run = visit.received.size();
    s.run = event.number;
    s.last_run = event.number;
}

// Told of the board just taken, whose serial number is unknown or shared.
void station_sim_world::told_unknown_identity(const board_event& event)
{
    const station_board_record* const record = record_of(taken_.size());
    // tell adds the event to events_ before it calls this, so the last element is the event itself
    // and the one before it must be the arrival at the same socket.
    const bool after_arrival = record != nullptr && events_.size() >= 2 &&
                               events_[events_.size() - 2].kind == event_kind::board_arrived &&
                               events_[events_.size() - 2].prefix == event.prefix;
    if (!after_arrival || sockets_[record->socket].visits[record->visit].known)
        find("the identity at " + event.prefix +
             " is told unknown, not of a board just taken whose serial is unknown or shared");
}

// q read (or no number left): told once, with the boards in progress.
void station_sim_world::told_end_asked(const board_event& event)
{
    const auto in_progress = static_cast<std::uint64_t>(
        std::ranges::count_if(sockets_, [](const socket_record& s) { return s.run != 0; }));
    // When the numbers run out, desk_take has already set quitting_, so the event that tells it is
    // expected and refused_take_ lets it pass.
    if (quitting_ && !refused_take_)
        find("the end is told asked twice");
    if (event.number != in_progress)
        find("the end is told asked with " + std::to_string(event.number) +
             " boards in progress, and " + std::to_string(in_progress) + " are");
    quitting_ = true;
    quit_at_ = std::min(quit_at_, now_);
}

// The event's lines, as the transcript has them (those of standard error marked E).
void station_sim_world::trace_event(const board_event& event) const
{
    const std::string lines = transcript_lines(event, true);
    // Cuts the text at its newlines. For "a\nb" the first round prints a, and the second finds no
    // newline, prints b and ends the loop.
    for (std::size_t from = 0; from < lines.size();) {
        const std::size_t end = lines.find('\n', from);
        trace_line((told_on_standard_error(event.kind) ? "E " : "| ") +
                   lines.substr(from, end - from));
        from = end == std::string::npos ? lines.size() : end + 1;
    }
}

void station_sim_world::tell(const board_event& event)
{
    count_call();
    // Added before the checks below, which count on it: the opening must make the size 1, and
    // told_unknown_identity looks one event back.
    events_.push_back(event);
    if (trace_)
        trace_event(event);
    // total_told_ is set further down, in this event's own case, so the Total itself passes and
    // whatever follows it is found.
    if (total_told_)
        find("a line after the Total");
    switch (event.kind) {
    case event_kind::station_open:
        if (events_.size() != 1 || event.count != plan_.sockets.size() || !event.text.empty())
            find("the station's first line is not its opening with its " +
                 std::to_string(plan_.sockets.size()) + " sockets");
        break;
    case event_kind::board_arrived:
        told_arrival(event);
        break;
    case event_kind::identity_unknown:
        told_unknown_identity(event);
        break;
    case event_kind::board_done:
        if (event.count != plan_.chunks)
            find("board " + std::to_string(event.number) + " is told ok with " +
                 std::to_string(event.count) + " chunks of " + std::to_string(plan_.chunks));
        told_end(event, true);
        break;
    case event_kind::board_given_up:
        if (event.count > plan_.chunks)
            find("board " + std::to_string(event.number) + " is told failed at chunk " +
                 std::to_string(event.count) + " of " + std::to_string(plan_.chunks));
        told_end(event, false);
        break;
    case event_kind::board_pulled:
        // swapped is set by arrive when another board comes during the run, so a board that was
        // only pulled out, with none put in, is not to be told this way.
        if (record_of(event.number) == nullptr || !record_of(event.number)->swapped)
            find("board " + std::to_string(event.number) +
                 " is told pulled out, and no other board came at its socket during its run");
        break;
    case event_kind::not_understood:
        if (junk_read_ == 0)
            find("a line is told not understood, and none but q was typed");
        else
            --junk_read_;
        break;
    case event_kind::end_asked:
        told_end_asked(event);
        break;
    case event_kind::interrupted:
        if (!stop_)
            find("the station is told interrupted with no stop signal");
        break;
    case event_kind::station_total:
        total_told_ = true;
        break;
    case event_kind::sending:
    case event_kind::removing:
    case event_kind::waiting:
    case event_kind::summary:
    case event_kind::board_ok:
    case event_kind::board_failed:
        find("a line of the board loop's steps is told in a station");
        break;
    default: // the board loop's messages, of a board whose run goes on
        // The run is opened by told_arrival and closed by told_end, so a message told before the
        // arrival or after the end line is found here.
        if (run_at(event.prefix) == 0)
            find("a board loop's message of " + event.prefix + ", where the station runs no board");
        break;
    }
}
