// The simulated world the board loop is given: boards that follow the models of plan.hpp, command
// lines that end at virtual moments, a clock that moves only while the loop waits, and what the
// oracle needs to know of all that (what each board took, where each copy went).
#pragma once

#include "plan.hpp"
#include "random.hpp"
#include "run/board_world.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

using sim_time = board_world::clock::time_point;

// A file on a board's medium, or in a folder of the machine's own disk.
struct sim_file {
    std::uint64_t chunk = 0; // the chunk it is a copy of (0: a file the board wrote)
    bool whole = true;       // false: a copy cut short
    std::string first_line;
    bool undeletable = false;
};
using sim_folder = std::map<std::string, sim_file>; // by the name in upper case

enum class board_presence {
    there, // mounted
    dead,  // gone from the bus, its mount left behind (kernel)
    away,  // gone, its folder bare, removed or not ready
    late,  // not plugged in yet
};

struct received_file {
    std::uint64_t chunk = 0;
    bool accepted = false;
};

// A mount point's folder that a board found by its label left bare when it came back elsewhere.
struct left_folder {
    std::string prefix;
    std::string folder;
    sim_folder files;
};

// A board found by its label back at another mount point: from where, to where, after which chunk,
// whether no board of the batch was first found there, and whether the loop followed it.
struct mount_move {
    std::string from;
    std::string to;
    std::uint64_t chunk = 0;
    bool fresh = true;
    bool followed = false;
    bool other_drive = false; // a drive of the label that is no board of the run is there, or
                              // comes within 100 ms
};

struct sim_board {
    board_plan plan;
    std::string home;   // the prefix it was first found at
    std::string prefix; // where it is mounted, or was last
    std::string folder; // the prefix without its last separator
    std::vector<left_folder> left;
    std::vector<mount_move> moves;
    board_presence presence = board_presence::there;
    std::uint64_t device = 0;
    std::uint64_t disk_sequence = 0;
    std::uint64_t session = 0; // one more each time it leaves or comes back
    sim_folder medium;         // the board's own files
    sim_folder beside;         // the files in its bare folder, on the machine's own disk
    std::vector<received_file> received;
    std::uint64_t files = 0;
    bool refused_once = false;
    bool io_failed = false;
    bool left_at_copy = false;
    bool stays_away = false;
    // For the oracle: a staged copy landed on it and it has been there since; the chunks whose
    // copy landed on the machine's disk in its place.
    bool staged_owed = false;
    std::vector<std::uint64_t> landed_beside;
    std::uint64_t departures = 0;   // how often it left in the batch
    bool last_copy_failed = false;  // its last copy line ended with a failure
    sim_time last_copy_end;         // and when
    sim_time last_command_end;      // when its last command line ended
    bool jolted = false;            // a jolt moved it
    bool jolted_since_look = false; // and the loop has not looked at its folder since
    bool jolted_unheld = false;     // a jolt moved it before the loop held its folder
    std::uint64_t looks = 0;        // the loop's looks at its folder
    bool refusal_standing = false;  // it wrote a refusal (or holds an earlier run's), and took no
                                    // file since
};

// An event of the loop as it was told, with the virtual moment.
struct told_event {
    board_event event;
    sim_time at;
    std::uint64_t chunk = 0;      // the chunk the chunk file held then (0: before the first)
    std::size_t board = no_board; // the board of the batch the event's prefix stands for
    static constexpr std::size_t no_board = static_cast<std::size_t>(-1);
};

// The nearest parent of the folder that a look of the world finds there (absent when none is):
// its parents looked at one after the other, from the nearest, as a simulated world has them.
folder_look nearest_parent_look(board_world& world, const std::string& folder);

class sim_world final : public board_world
{
  public:
    sim_world(const run_plan& plan, bool trace);

    // The boards of batch `batch` (from 0) take the places of the last ones.
    void start_batch(std::size_t batch);
    // A line of the transcript that the run prints outside the loop.
    void print_line(const std::string& line);

    [[nodiscard]] const std::vector<sim_board>& boards() const { return boards_; }
    [[nodiscard]] const std::vector<told_event>& events() const { return events_; }
    [[nodiscard]] const std::vector<std::string>& transcript() const { return transcript_; }
    [[nodiscard]] const std::vector<std::string>& findings() const { return findings_; }
    // The events and the transcript of the batch start afresh.
    void forget_batch_events();
    void find(const std::string& finding);
    [[nodiscard]] bool stopped() const { return stop_requested_ || killed_; }
    // True when the world stopped a run that hung.
    [[nodiscard]] bool forced() const { return forced_; }
    // The chunk the chunk file held when the run was stopped (0: before the first).
    [[nodiscard]] std::uint64_t stop_chunk() const { return stop_chunk_; }
    // True when a copy line was killed by a signal of its own: the run stops as with Ctrl-C.
    [[nodiscard]] bool killed() const { return killed_; }
    // True when the source changed in this batch.
    [[nodiscard]] bool source_changed() const { return source_changed_; }

    filled_chunk fill_chunk(std::uint64_t chunk) override;
    std::string refusal_of_chunk(chunk_result result) override;
    void show_progress(std::uint64_t chunk, std::uint64_t position, std::uint64_t boards,
                       bool last) override;
    command_id start_copy(const destination& board, std::uint64_t chunk) override;
    command_id start_remove(const destination& board, const std::string& path) override;
    std::vector<ended_command> wait_for_commands(clock::time_point until) override;
    folder_look look_at_folder(const std::string& folder) override;
    file_probe probe_file(const std::string& path) override;
    folder_identity identify_folder(const std::string& folder) override;
    bool is_missing(const std::string& path) override;
    std::string first_record_of_chunk(const destination& board) override;
    folder_look look_at_nearest_parent(const std::string& folder) override;
    std::vector<destination> labelled_boards(std::string_view label,
                                             const board_files& files) override;
    clock::time_point now() override;
    bool stop_requested() override;
    void tell(const board_event& event) override;

  private:
    enum class action_kind { leave, unmount, come_back, plug_in, answer, blink, pull };
    struct action {
        sim_time at;
        std::size_t board = 0;
        action_kind kind = action_kind::leave;
        std::uint64_t session = 0; // the board's session it was meant for
        bool accepted = false;     // an answer: the file was taken
    };
    enum class place { unresolved, medium, beside, nowhere };
    struct command {
        command_id id = 0;
        std::size_t board = 0;
        bool copy = false;
        std::string name; // the file a remove line deletes
        sim_time opens;
        sim_time ends;
        std::uint64_t chunk = 0;
        std::uint64_t session = 0;
        place where = place::unresolved;
        command_status status = command_status::success;
        bool ended = false;
    };

    void count_call();
    void force_stop(const std::string& why);
    bool next_happening(sim_time target, sim_time& at);
    void happen_at(sim_time at);
    command_id start_command(command c, sim_board* b, const std::string& what,
                             left_folder* left = nullptr);
    void begin_copy(const command& c, sim_board& b);
    void begin_remove(command& c, sim_board& b, left_folder* left);
    void open_command(command& c);
    void end_command(command& c, command_status status);
    command_status killed_or(const command& c, const sim_board& b, command_status status);
    void answer_file(std::size_t board, bool accepted);
    void answer_in_read(sim_board& b, const std::string& name);
    void receive(std::size_t board, std::uint64_t chunk);
    void apply(const action& a);
    void leave(std::size_t board);
    void come_back(std::size_t board);
    void answer(sim_board& b, bool accepted);
    void schedule(sim_time at, std::size_t board, action_kind kind, bool accepted = false);
    void trace_line(const std::string& text) const;
    void take_jolt(const jolt& j);
    void signal(stop_kind kind);
    void check_cause(const board_event& event);
    void check_board_cause(const board_event& event, const sim_board& b);
    // What a folder is: the board mounted there (or that left it, bare or removed), or a folder a
    // board left bare; neither for a folder of no board.
    struct folder_place {
        sim_board* board = nullptr;
        left_folder* left = nullptr;
        bool other_drive = false; // the drive of the label that is no board of the run
    };
    folder_place place_of_folder(std::string_view folder);
    // The folder a path is in, and its name there in upper case.
    folder_place place_of_path(const std::string& path, std::string& name);
    [[nodiscard]] std::size_t board_of_destination(const std::string& prefix) const;
    // The first mount point not there (`fresh`: of those no board of the batch was found at).
    [[nodiscard]] std::string free_mount_point(bool fresh) const;
    void mount_elsewhere(sim_board& b, const std::string& to);
    void mount_other_drive();
    void check_followed(const board_event& event);

    const run_plan& plan_;
    bool trace_;
    random_source draws_; // the lengths of the command lines
    sim_time start_;
    sim_time now_;
    sim_time stop_at_;
    sim_time time_bound_;
    std::uint64_t calls_ = 0;
    std::uint64_t call_bound_ = 0;
    bool stop_requested_ = false;
    bool forced_ = false;
    bool source_changed_ = false;
    bool killed_ = false; // a copy line was killed by a signal of its own
    std::uint64_t stop_chunk_ = 0;
    bool stop_seen_ = false;   // the loop asked, or waited, since the stop came
    bool stop_unseen_ = false; // a stop came by a jolt, since the loop last asked or waited
    sim_time second_stop_at_;
    std::size_t next_jolt_ = 0;
    std::size_t batch_ = 0;
    std::uint64_t chunk_ = 0;
    std::uint64_t next_device_ = 0x30;
    std::uint64_t next_disk_sequence_ = 10;
    command_id next_id_ = 1;
    std::vector<sim_board> boards_;
    std::map<std::string, std::size_t> tracked_; // the board each destination's prefix stands for
    // A drive of the run's label that is no board of the run: when it comes, and where it is.
    sim_time other_drive_at_;
    std::string other_drive_;
    std::uint64_t other_device_ = 0;
    std::vector<action> actions_;
    std::vector<command> commands_;
    std::vector<told_event> events_;
    std::vector<std::string> transcript_;
    std::vector<std::string> findings_;
};

// The first record of chunk `chunk`, as the world's chunk file holds it.
std::string chunk_token(std::uint64_t chunk);
