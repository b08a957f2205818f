// The world as the system has it, for the board loop: the copies and removals made into command
// lines from the destinations' paths, started through the interpreter and reaped as they end, looks
// at the real folders and files, the steady clock, the stop signals, and the transcript, the
// verbose lines and the progress line drawn from the events.
#pragma once

#include "image/serial.hpp"
#include "image/source_file.hpp"
#include "run/board_world.hpp"
#include "system/probes.hpp"
#include "system/processes.hpp"
#include "system/volumes.hpp"
#include "world/progress.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The command line that copies the chunk file to the destination prefix.
std::string send_line(std::string_view prefix);

// The command line that deletes the staged copy at the destination prefix.
std::string remove_line(std::string_view prefix);

struct board_files;

// A run with serial numbers: where they go, the file they come from, the records of the source
// that hold them, and each board's number once taken (by the board's place in the run).
struct serial_run {
    serial_field field;
    const char* file = nullptr;
    std::vector<serial_record> records;
    std::vector<std::optional<std::uint64_t>> numbers;
};

// The private folder beside the chunk file where, in a gang with serial numbers, each board's own
// copies of the chunks that hold its number are written (`fic1.hex` in a folder of its own).
inline constexpr char serial_folder_name[] = "fic1.serie";

// The private folder beside the chunk file where a station keeps the image's chunks, cut once for
// every board: chunk M is `fic1.hex` in its folder M, so that boards at different chunks each copy
// their own and the staged copy at the destination is still `fic1.hex`.
inline constexpr char station_folder_name[] = "fic1.morceaux";

// Where a station keeps chunk `chunk` (from 1).
std::string station_chunk_path(std::uint64_t chunk);

class station_watch;

// The admission of a drive found by its label, as the run's destinations were admitted: true, with
// the destination made into `made`, for one that the run may take.
using board_admission = bool (*)(std::string_view prefix, const board_files& files,
                                 destination& made);

class system_world final : public board_world
{
  public:
    // `gang`: the transcript names the boards; `verbose`: each command line goes to standard error
    // before it runs; `progress`: where the progress line and the wait are drawn (none: nowhere);
    // `admit`: what takes the drives found by their label (none: no drive is taken); `source`:
    // what the chunks are filled from (none: no chunk is).
    // `serial`: the run's serial numbers (none: no number is written).
    system_world(bool gang, bool verbose, progress_display* progress = nullptr,
                 board_admission admit = nullptr, source_file* source = nullptr,
                 serial_run* serial = nullptr);
    system_world(const system_world&) = delete;
    system_world& operator=(const system_world&) = delete;
    system_world(system_world&&) = delete;
    system_world& operator=(system_world&&) = delete;
    // Removes the private folder of the boards' own chunks, when there is one.
    ~system_world() override;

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
    disk_identity identify_disk(const std::string& folder) override;
    bool is_missing(const std::string& path) override;
    std::string first_record_of_chunk(const destination& board) override;
    folder_look look_at_nearest_parent(const std::string& folder) override;
    std::vector<destination> labelled_boards(std::string_view label,
                                             const board_files& files) override;
    bool before_first_chunk(const board_set& set) override;
    bool board_at(const std::string& folder) override;
    std::vector<std::string> typed_lines() override;
    void show_sockets(const std::vector<std::string>& lines) override;
    std::vector<ended_command> wait_for_arrivals(clock::time_point until) override;

    // For a station: each chunk copied from the station's folder, and the mounts and the
    // operator's lines read through `watch`.
    void serve_station(station_watch& watch);

    // For a station: the board found at `found_at` is the station's board `number`, and gets the
    // serial number `serial` (none: no number is written).
    void number_board(const std::string& found_at, std::uint64_t number,
                      std::optional<std::uint64_t> serial);
    clock::time_point now() override;
    bool stop_requested() override;
    void tell(const board_event& event) override;

  private:
    command_id start_command(const std::string& line);
    bool write_numbers_into_chunk(std::uint64_t chunk);
    [[nodiscard]] bool holds_serial_records(std::uint64_t chunk) const;
    std::vector<ended_command> wait_with(clock::time_point until, station_watch* watch);

    // A station's board: where it was found, its number in the station, its serial number, and
    // the file its last copy was made from.
    struct station_board {
        std::string found_at;
        std::uint64_t number = 0;
        std::optional<std::uint64_t> serial;
        std::string copied;
    };
    std::string station_chunk_for(station_board& board, std::uint64_t chunk);
    // The board's own copy of the chunk being sent, or "" for the chunk file.
    [[nodiscard]] const std::string& own_chunk_of(const destination& board) const;

    bool gang_;
    bool verbose_;
    progress_display* progress_;
    board_admission admit_;
    source_file* source_;
    serial_run* serial_;
    std::vector<std::string> own_chunks_;     // in a gang, each board's own copy of this chunk; "":
                                              // the chunk file
    std::vector<std::string> boards_by_name_; // the run's boards by where they were found
    bool serial_folder_made_ = false;
    station_watch* watch_ = nullptr; // a station's: none for a run
    std::vector<station_board> station_boards_;
    std::vector<process> running_;
    std::vector<command_id> running_ids_; // the id of each of running_
    command_id next_id_ = 1;
    disk_sequences disks_;                                 // what the looks read of each disk
    volume_finder volumes_{nullptr, close_volume_records}; // made at the first look for a label
};
