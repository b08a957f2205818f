// The station: its sockets looked at, each board taken as it arrives and run through the board
// loop on a thread of its own, the operator's lines read, and the end of the line.
#include "run/station.hpp"

#include "run/run_loop.hpp"
#include "system/text_format.hpp"

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace
{

using clock = board_world::clock;

// A board's run at a socket: the board loop over the board's own view of the world, on a thread of
// its own. The thread runs only while the station hands it the world (resume), and hands it back
// each time the loop waits for its commands, and when it ends: the world is only ever called by
// one thread at a time, and the runs take turns only at their waits, in the order the station
// resumes them. Each board's run is a gang of one (its messages name the board); what a gang
// tells of the step as a whole (its announcements, its summary, the wait) is the station's to
// tell, in its own words.
class board_run final : public board_world
{
  public:
    board_run(board_world& world, board_set set, std::uint64_t chunks, std::string port,
              std::string serial)
        : world_(world), set_(std::move(set)), chunks_(chunks), port_(std::move(port)),
          serial_(std::move(serial)), thread_([this] { run_board(); })
    {
    }
    board_run(const board_run&) = delete;
    board_run& operator=(const board_run&) = delete;
    board_run(board_run&&) = delete;
    board_run& operator=(board_run&&) = delete;
    // The station resumes every run until it ended before it lets it go.
    ~board_run() override { thread_.join(); }

    // Hands the world to the run, with the commands of its that ended, until it waits again or
    // ends.
    void resume()
    {
        std::unique_lock lock(mutex_);
        stop_told_ = stop_told_ || world_.stop_requested();
        board_turn_ = true;
        turn_.notify_all();
        turn_.wait(lock, [this] { return !board_turn_; });
    }

    // Takes the command that ended when it is one of the run's: true then.
    bool take(const ended_command& command)
    {
        const auto at = std::ranges::find(running_, command.id);
        if (at == running_.end())
            return false;
        running_.erase(at);
        ended_.push_back(command);
        return true;
    }

    // True when its wait is over: a command of its ended, its time came, or a stop signal came
    // that it was not yet woken for (as a wait is, once).
    bool due()
    {
        return !ended_.empty() || world_.now() >= until_ ||
               (world_.stop_requested() && !stop_told_);
    }

    [[nodiscard]] bool ended() const { return ended_run_; }
    [[nodiscard]] clock::time_point until() const { return until_; }
    [[nodiscard]] const destination& board() const { return set_.boards.front(); }
    [[nodiscard]] bool replaced() const { return replaced_; }
    [[nodiscard]] std::uint64_t chunk() const { return chunk_; }

    filled_chunk fill_chunk(std::uint64_t chunk) override
    {
        chunk_ = chunk;
        // The chunks were cut once, and checked as they were: each is there, whole.
        return {chunk < chunks_ ? chunk_result::record_limit : chunk_result::end_record, 0, false};
    }
    std::string refusal_of_chunk(chunk_result /*result*/) override { return {}; }
    void show_progress(std::uint64_t /*chunk*/, std::uint64_t /*position*/,
                       std::uint64_t /*boards*/, bool /*last*/) override
    {
    }
    command_id start_copy(const destination& board, std::uint64_t chunk) override
    {
        running_.push_back(world_.start_copy(board, chunk));
        return running_.back();
    }
    command_id start_remove(const destination& board, const std::string& path) override
    {
        running_.push_back(world_.start_remove(board, path));
        return running_.back();
    }
    // Hands the world back to the station until the wait is over (see due).
    std::vector<ended_command> wait_for_commands(clock::time_point until) override
    {
        std::unique_lock lock(mutex_);
        until_ = until;
        board_turn_ = false;
        turn_.notify_all();
        turn_.wait(lock, [this] { return board_turn_; });
        until_ = clock::time_point::max();
        return std::exchange(ended_, {});
    }
    // The board's folder, where a disk with another serial number than the board's is: not the
    // board (the one there is another, taken once this run ended).
    folder_look look_at_folder(const std::string& folder) override
    {
        const folder_look look = world_.look_at_folder(folder);
        // (A board awaited is the loop's to tell: back as another disk, it is replaced at once.)
        if (serial_.empty() || folder != board().folder || look.state != folder_state::there ||
            board().standing.state == board_state::awaiting)
            return look;
        const std::string there = world_.identify_disk(folder).serial;
        replaced_ = !there.empty() && there != serial_;
        return replaced_ ? folder_look{} : look;
    }
    folder_look look_at_nearest_parent(const std::string& folder) override
    {
        return world_.look_at_nearest_parent(folder);
    }
    file_probe probe_file(const std::string& path) override { return world_.probe_file(path); }
    folder_identity identify_folder(const std::string& folder) override
    {
        return world_.identify_folder(folder);
    }
    disk_identity identify_disk(const std::string& folder) override
    {
        return world_.identify_disk(folder);
    }
    bool is_missing(const std::string& path) override { return world_.is_missing(path); }
    std::string first_record_of_chunk(const destination& board) override
    {
        return world_.first_record_of_chunk(board);
    }
    // The drives with the label at this socket's port alone: those at other ports are other
    // sockets' boards, never this one come back elsewhere.
    std::vector<destination> labelled_boards(std::string_view label,
                                             const board_files& files) override
    {
        std::vector<destination> here;
        if (port_.empty())
            return here;
        for (destination& found : world_.labelled_boards(label, files)) {
            if (found.standing.disk.port == port_)
                here.push_back(std::move(found));
        }
        return here;
    }
    clock::time_point now() override { return world_.now(); }
    bool stop_requested() override { return world_.stop_requested(); }
    void tell(const board_event& event) override
    {
        switch (event.kind) {
        case event_kind::sending:
        case event_kind::removing:
        case event_kind::waiting:
        case event_kind::summary:
        case event_kind::board_ok:
        case event_kind::board_failed:
        case event_kind::interrupted: // told once, by the station
            return;
        case event_kind::replaced:
            replaced_ = true;
            return; // the station tells the board it lost, and takes the new one
        default:
            world_.tell(event);
        }
    }

  private:
    // The run, on the board's thread, once the station first hands it the world.
    void run_board()
    {
        {
            std::unique_lock lock(mutex_);
            turn_.wait(lock, [this] { return board_turn_; });
        }
        std::uint64_t reached = 0;
        const exit_status status = send_chunks(*this, set_, {}, reached);
        end_boards(*this, set_, reached, status == exit_status::sent);
        std::unique_lock lock(mutex_);
        ended_run_ = true;
        board_turn_ = false;
        turn_.notify_all();
    }

    board_world& world_;
    board_set set_;
    std::uint64_t chunks_;
    std::string port_;   // with a label, the socket's port ("" when unknown: no drive is followed)
    std::string serial_; // the board's serial number as it arrived ("" when unknown)
    std::uint64_t chunk_ = 0; // the chunk it is at (0 before the first)
    std::vector<command_id> running_;
    std::vector<ended_command> ended_;
    clock::time_point until_ = clock::time_point::max();
    bool stop_told_ = false;
    bool replaced_ = false;
    // Who has the world: the board's thread, or the station's.
    std::mutex mutex_;
    std::condition_variable turn_;
    bool board_turn_ = false;
    bool ended_run_ = false;
    std::thread thread_; // last: it starts once every other member is made
};

// A socket and the board at it: none, one whose run goes on, or one that ended and has not left.
struct socket_now {
    std::string name;  // its prefix or, with a label, its USB port (the prefix where unknown)
    destination made;  // the destination for a board there
    bool seen = false; // with a label: a drive at its port at the last look
    std::unique_ptr<board_run> run;
    std::uint64_t number = 0; // the board at it, from 1 in the station
    clock::time_point arrived;
    disk_identity identity; // the board's, as it arrived
    bool done = false;      // its board ended, and has not left yet
    disk_identity last_ok;  // the board programmed there last, whole, when its identity is known
    bool last_ended_ok = false; // the last board there got the whole image
};

// The station as it goes.
struct station_now {
    std::vector<socket_now> sockets;
    std::uint64_t taken = 0;
    std::uint64_t programmed = 0;
    bool quitting = false; // no board is taken any more
};

bool busy(const socket_now& socket)
{
    return socket.run != nullptr;
}

std::uint64_t boards_in_progress(const station_now& station)
{
    return static_cast<std::uint64_t>(std::ranges::count_if(station.sockets, busy));
}

board_event event(event_kind kind, const socket_now& socket, std::uint64_t number = 0,
                  std::uint64_t count = 0, std::string text = {})
{
    return {kind, socket.made.found_at, std::move(text), number, count};
}

// The identity of the board at the socket, unknown when another board of the station has the same
// serial (boards of one model may share one).
disk_identity identity_at(board_world& world, const station_now& station, const socket_now& at)
{
    disk_identity identity = world.identify_disk(at.made.folder);
    if (identity.serial.empty())
        return identity;
    const bool shared = std::ranges::any_of(station.sockets, [&](const socket_now& other) {
        return &other != &at && (busy(other) || other.done) &&
               other.identity.serial == identity.serial;
    });
    if (shared)
        identity.serial.clear();
    return identity;
}

// Takes the board that arrived at the socket: told, and its run begun. False when no board can be
// taken any more.
bool take_board(board_world& world, station_desk& desk, const station_plan& plan,
                station_now& station, socket_now& socket, const disk_identity& identity)
{
    if (!desk.take_board(station.taken + 1, socket.made)) {
        station.quitting = true;
        world.tell({event_kind::end_asked, {}, {}, boards_in_progress(station), 0});
        return false;
    }
    socket.number = ++station.taken;
    socket.identity = identity;
    socket.arrived = world.now();
    world.tell(event(event_kind::board_arrived, socket, socket.number));
    if (identity.serial.empty())
        world.tell(event(event_kind::identity_unknown, socket));
    board_set set = plan.model;
    set.gang = true;
    set.boards = {socket.made};
    set.boards.front().standing = {};
    const std::string port = plan.label.empty() ? std::string() : identity.port;
    socket.run =
        std::make_unique<board_run>(world, std::move(set), plan.chunks, port, identity.serial);
    socket.run->resume();
    return true;
}

// A board is at the socket: a new one is taken, unless the socket's last board has not left yet
// (only a serial number other than the one it came with, where it came with one, tells another),
// or is back (its identity that of the one just programmed there).
void board_there(board_world& world, station_desk& desk, const station_plan& plan,
                 station_now& station, socket_now& socket)
{
    if (busy(socket) || station.quitting)
        return;
    const disk_identity identity = identity_at(world, station, socket);
    const bool known = !identity.serial.empty();
    if (socket.done &&
        !(known && !socket.identity.serial.empty() && identity.serial != socket.identity.serial))
        return;
    if (known && identity.serial == socket.last_ok.serial) {
        socket.done = true; // the board just programmed, plugged back
        return;
    }
    socket.done = false;
    take_board(world, desk, plan, station, socket, identity);
}

// The sockets of a station with a label: a socket for each port where a drive with the label is
// now, kept in the order of the ports; a socket whose drive is gone stays while its board's run
// goes on.
void find_labelled_sockets(board_world& world, const station_plan& plan, station_now& station)
{
    for (socket_now& socket : station.sockets)
        socket.seen = false;
    for (destination& found : world.labelled_boards(plan.label, plan.model.files)) {
        std::string port = found.standing.disk.port; // as the list found it
        if (port.empty())
            port = found.prefix;
        auto at = std::ranges::find(station.sockets, port, &socket_now::name);
        if (at == station.sockets.end()) {
            socket_now added;
            added.name = port;
            at = station.sockets.insert(
                std::ranges::upper_bound(station.sockets, port, {}, &socket_now::name),
                std::move(added));
        }
        if (at->seen)
            continue; // a second drive at one port: the first found is its board
        at->seen = true;
        if (!busy(*at))
            at->made = std::move(found);
    }
}

// One look at every socket: each board that arrived taken, in the order of the sockets.
void look_at_sockets(board_world& world, station_desk& desk, const station_plan& plan,
                     station_now& station)
{
    if (!plan.label.empty())
        find_labelled_sockets(world, plan, station);
    for (socket_now& socket : station.sockets) {
        if (busy(socket))
            continue; // its run looks at it (a look during a file's programming may wait it out)
        const bool there = plan.label.empty() ? world.board_at(socket.made.folder) : socket.seen;
        if (there)
            board_there(world, desk, plan, station, socket);
        else
            socket.done = false; // empty: the next board there is a new one
    }
}

// Reads what the operator typed: q (or Q) ends the station once the boards in progress are done.
// After it, what is typed is read all the same (so that its end is seen, not waited on again and
// again), and nothing more is answered.
void read_lines(board_world& world, station_now& station)
{
    for (const std::string& line : world.typed_lines()) {
        if (station.quitting)
            continue;
        if (line != "q" && line != "Q") {
            world.tell({event_kind::not_understood, {}, {}, 0, 0});
        } else {
            station.quitting = true;
            world.tell({event_kind::end_asked, {}, {}, boards_in_progress(station), 0});
        }
    }
}

// Resumes each run whose wait is over, in the order of the sockets, until none is.
void resume_runs(station_now& station)
{
    for (bool resumed = true; resumed;) {
        resumed = false;
        for (socket_now& socket : station.sockets) {
            if (busy(socket) && !socket.run->ended() && socket.run->due()) {
                socket.run->resume();
                resumed = true;
            }
        }
    }
}

// Ends each run that ended: its end told and its row written; its socket waits for the board to
// leave, but for a board that left already (it failed as it went) or was replaced by another:
// the next board there is taken at the next look.
void end_runs(board_world& world, station_desk& desk, const station_plan& plan,
              station_now& station)
{
    for (socket_now& socket : station.sockets) {
        if (!busy(socket) || !socket.run->ended())
            continue;
        const destination& board = socket.run->board();
        const bool ok = board.standing.state == board_state::in_run;
        if (socket.run->replaced())
            world.tell(event(event_kind::board_pulled, socket, socket.number));
        const double seconds = std::chrono::duration<double>(world.now() - socket.arrived).count();
        if (ok) {
            ++station.programmed;
            world.tell(event(event_kind::board_done, socket, socket.number, plan.chunks,
                             formatted("%.1f", seconds)));
            if (!socket.identity.serial.empty())
                socket.last_ok = socket.identity;
        } else {
            world.tell(event(event_kind::board_given_up, socket, socket.number,
                             board.standing.failed_chunk));
        }
        socket.last_ended_ok = ok;
        desk.end_board(socket.number, board, seconds);
        const bool there = plan.label.empty() ? world.board_at(socket.made.folder) : socket.seen;
        socket.done = !socket.run->replaced() && there;
        socket.run.reset();
    }
}

// The socket's line, as a terminal shows it in place: its board's state.
std::string socket_line(const socket_now& socket, std::uint64_t chunks)
{
    const std::string prefix = socket.made.found_at.empty() ? socket.name : socket.made.found_at;
    const auto number = static_cast<unsigned long long>(socket.number);
    if (busy(socket)) {
        const board_run& run = *socket.run;
        const bool answering = !run.ended() && run.board().standing.state == board_state::awaiting;
        return formatted("%s : carte %llu, morceau %llu/%llu%s", prefix.c_str(), number,
                         static_cast<unsigned long long>(run.chunk()),
                         static_cast<unsigned long long>(chunks),
                         answering ? ", attente de sa reponse" : "");
    }
    if (!socket.done)
        return prefix + " : vide";
    return formatted("%s : carte %llu %s, a retirer", prefix.c_str(), number,
                     socket.last_ended_ok ? "ok" : "en echec");
}

// Until when the station waits: the first run's wait, and the next look at the sockets.
clock::time_point next_wake(board_world& world, const station_now& station)
{
    clock::time_point until =
        station.quitting ? clock::time_point::max() : world.now() + socket_look_interval;
    for (const socket_now& socket : station.sockets) {
        if (busy(socket))
            until = std::min(until, socket.run->until());
    }
    return until;
}

} // namespace

exit_status run_station(board_world& world, station_desk& desk, const station_plan& plan)
{
    station_now station;
    for (const destination& socket : plan.sockets)
        station.sockets.push_back({socket.prefix, socket, false, {}, 0, {}, {}, false, {}, false});
    world.tell({event_kind::station_open, {}, std::string(plan.label), 0, plan.sockets.size()});
    bool stopped = false;
    for (;;) {
        read_lines(world, station); // after q too: a line left unread would end every wait
        if (world.stop_requested() && !stopped) {
            stopped = true;
            station.quitting = true;
        }
        look_at_sockets(world, desk, plan, station);
        resume_runs(station);
        end_runs(world, desk, plan, station);
        std::vector<std::string> lines(station.sockets.size());
        std::ranges::transform(station.sockets, lines.begin(), [&plan](const socket_now& socket) {
            return socket_line(socket, plan.chunks);
        });
        world.show_sockets(lines);
        if (station.quitting && boards_in_progress(station) == 0)
            break;
        for (const ended_command& command : world.wait_for_arrivals(next_wake(world, station))) {
            for (socket_now& socket : station.sockets) {
                if (busy(socket) && socket.run->take(command))
                    break;
            }
        }
    }
    if (stopped)
        world.tell({event_kind::interrupted, {}, {}, 0, 0});
    world.tell({event_kind::station_total, {}, {}, station.programmed, station.taken});
    return station.programmed == station.taken ? exit_status::sent : exit_status::failed;
}
