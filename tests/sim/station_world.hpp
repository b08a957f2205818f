// The simulated world a station is given: sockets where boards are plugged in and pulled out at
// virtual moments, each board's copies, answers and trips away, the operator's lines and a stop
// signal; and the desk that records each board the station takes and ends. What the station did is
// kept for the oracle (station_oracle.hpp), and what must hold as it happens is checked at once.
#pragma once

#include "run/board_world.hpp"
#include "run/station.hpp"
#include "sim_world.hpp"
#include "station_plan.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// A board's stay at a socket (one visit of the plan), as it went.
struct visit_record {
    std::size_t socket = 0;
    std::size_t board = 0; // the physical board: a board plugged back is the one before it
    bool known = false;    // its serial number is known and no other board of the run has it
    bool came = false;
    bool left = false;
    sim_time arrived;
    sim_time departed;
    std::vector<received_file> received; // the files that landed on it since it came
    std::uint64_t got = 0;               // it took chunks 1 to `got`, in order, since it came
    std::uint64_t run = 0;               // the station's board number it was taken as (0: none)
    bool due_to_be_taken = false;     // it came to a socket seen empty with no board's run going on
    std::size_t files_before_run = 0; // the files that landed on it before it was taken
};

// A board the station took, and how its run went.
struct station_board_record {
    std::uint64_t number = 0;
    std::size_t socket = 0;
    std::size_t visit = 0; // the visit (of its socket) it was taken as
    sim_time arrived;
    bool ended = false;
    bool ok = false;
    std::uint64_t failed_chunk = 0;
    unsigned end_lines = 0;
    unsigned rows = 0;
    bool row_ok = false;
    double row_seconds = 0;
    std::uint64_t copied = 0;      // the chunks copied to it, a bit each (chunk 1: bit 0)
    std::uint64_t last_copied = 0; // the highest chunk copied to it
    bool swapped = false;          // another board came at its socket during its run
    bool unseen_swap = false; // another board came at its socket during its run, one of the two
                              // with no identity that tells them apart
    sim_time ended_at;        // when its end line was told
};

struct socket_record {
    std::string prefix;
    std::string folder;
    std::vector<visit_record> visits;
    std::size_t next_visit = 0;  // the next visit to come
    std::ptrdiff_t current = -1; // the visit at the socket (there, or away after a file)
    bool mounted = false;        // the board is there (not away, not pulled)
    std::uint64_t device = 0;
    std::uint64_t session = 0;                   // one more at each change
    bool looked = false;                         // the socket was looked at since its last change
    sim_time empty_since;                        // no board there since (when none is)
    sim_time last_end;                           // the last end line of a board there
    std::map<std::string, std::uint64_t> medium; // the files on the board there, by name
    std::map<std::string, std::uint64_t> beside; // those in its bare folder
    std::uint64_t run = 0;       // the board number whose run goes on there (0: none)
    std::uint64_t last_run = 0;  // the last board taken there
    std::ptrdiff_t last_ok = -1; // the physical board last programmed whole there
    std::string last_ok_serial;  // and its serial number, where it has one
    bool refused_once = false;   // the board there refused its chunk once already
    bool refusal_due = false;    // it goes away after the file it refused, and tells it once away
    bool empty_after_end = true; // no board was there at a moment since the last end line
};

class station_sim_world final : public board_world
{
  public:
    station_sim_world(const station_run_plan& plan, bool trace);

    [[nodiscard]] const std::vector<socket_record>& sockets() const { return sockets_; }
    [[nodiscard]] const std::vector<station_board_record>& taken() const { return taken_; }
    [[nodiscard]] const std::vector<board_event>& events() const { return events_; }
    [[nodiscard]] const std::vector<std::string>& findings() const { return findings_; }
    [[nodiscard]] bool stop_came() const { return stop_; }
    [[nodiscard]] bool forced() const { return forced_; }
    [[nodiscard]] sim_time now_is() const { return now_; }
    [[nodiscard]] sim_time quit_at() const { return quit_at_; }
    [[nodiscard]] const std::string& plan_serial(std::size_t socket, std::size_t visit) const
    {
        return plan_.sockets[socket].visits[visit].serial;
    }
    void find(const std::string& finding);
    void trace_line(const std::string& text) const;
    void trace_event(const board_event& event) const;

    // The desk's calls, as the station made them.
    bool desk_take(std::uint64_t number, const destination& board);
    void desk_end(std::uint64_t number, const destination& board, double seconds);

    filled_chunk fill_chunk(std::uint64_t chunk) override;
    std::string refusal_of_chunk(chunk_result result) override;
    void show_progress(std::uint64_t chunk, std::uint64_t position, std::uint64_t boards,
                       bool last) override;
    command_id start_copy(const destination& board, std::uint64_t chunk) override;
    command_id start_remove(const destination& board, const std::string& path) override;
    std::vector<ended_command> wait_for_commands(clock::time_point until) override;
    folder_look look_at_folder(const std::string& folder) override;
    folder_look look_at_nearest_parent(const std::string& folder) override;
    file_probe probe_file(const std::string& path) override;
    folder_identity identify_folder(const std::string& folder) override;
    disk_identity identify_disk(const std::string& folder) override;
    bool is_missing(const std::string& path) override;
    std::string first_record_of_chunk(const destination& board) override;
    std::vector<destination> labelled_boards(std::string_view label,
                                             const board_files& files) override;
    bool board_at(const std::string& folder) override;
    std::vector<std::string> typed_lines() override;
    std::vector<ended_command> wait_for_arrivals(clock::time_point until) override;
    clock::time_point now() override;
    bool stop_requested() override;
    void tell(const board_event& event) override;

  private:
    enum class action_kind { arrive, pull, go_away, come_back };
    struct action {
        sim_time at;
        std::size_t socket = 0;
        action_kind kind = action_kind::arrive;
        std::uint64_t session = 0; // the socket's session it was meant for
        std::size_t visit = 0;     // a pull: the visit it pulls
    };
    enum class place { unresolved, medium, beside, nowhere };
    struct command {
        command_id id = 0;
        std::size_t socket = 0;
        bool copy = false;
        std::string name;
        std::uint64_t chunk = 0;
        sim_time opens;
        sim_time ends;
        std::ptrdiff_t visit = -1; // the visit at the socket as the copy opened its target
        std::uint64_t session = 0;
        place where = place::unresolved;
        command_status status = command_status::success;
        bool ended = false;
    };

    void count_call();
    void force_stop(const std::string& why);
    socket_record* socket_of_folder(const std::string& folder);
    socket_record* socket_of_path(const std::string& path, std::string& name);
    [[nodiscard]] std::uint64_t run_at(const std::string& prefix) const;
    station_board_record* record_of(std::uint64_t number);
    void change(socket_record& s);
    void schedule(sim_time at, std::size_t socket, action_kind kind);
    bool next_happening(sim_time target, sim_time& at) const;
    bool happen_at(sim_time at);
    void signal();
    void apply(const action& a);
    void arrive(std::size_t socket);
    void pull(std::size_t socket);
    void open_command(command& c);
    void end_command(command& c, command_status status);
    void receive(socket_record& s, std::uint64_t chunk);
    void check_copy_start(const socket_record& s, std::uint64_t chunk);
    void check_landing(const socket_record& s, const command& c);
    void told_end(const board_event& event, bool ok);
    void told_arrival(const board_event& event);
    void told_end_asked(const board_event& event);
    void told_unknown_identity(const board_event& event);

    const station_run_plan& plan_;
    bool trace_;
    random_source draws_;
    sim_time start_;
    sim_time now_;
    sim_time stop_at_;
    sim_time time_bound_;
    sim_time quit_at_; // when q was read or the numbers ran out
    std::uint64_t calls_ = 0;
    std::uint64_t call_bound_ = 0;
    bool stop_ = false;
    bool stop_seen_ = false; // the station or a run asked, since the stop came
    bool forced_ = false;
    bool quitting_ = false; // q was told, or the desk had no number left
    bool refused_take_ = false;
    bool total_told_ = false;
    std::size_t next_line_ = 0;
    std::uint64_t junk_read_ = 0; // lines read that are not q, not yet answered
    std::uint64_t next_device_ = 0x40;
    command_id next_id_ = 1;
    std::vector<socket_record> sockets_;
    std::vector<action> actions_;
    std::vector<command> commands_;
    std::vector<station_board_record> taken_;
    std::vector<board_event> events_;
    std::vector<std::string> findings_;
};

// The desk the station reports to: the simulated world records each call.
class station_sim_desk final : public station_desk
{
  public:
    explicit station_sim_desk(station_sim_world& world) : world_(world) {}
    bool take_board(std::uint64_t number, const destination& board) override
    {
        return world_.desk_take(number, board);
    }
    void end_board(std::uint64_t number, const destination& board, double seconds) override
    {
        world_.desk_end(number, board, seconds);
    }

  private:
    station_sim_world& world_;
};
