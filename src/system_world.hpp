// The world as the system has it, for the board loop: command lines started through the
// interpreter and reaped as they end, looks at the real folders and files, the steady clock, the
// stop signals, and the transcript, the verbose lines and the progress line drawn from the events.
#pragma once

#include "board_world.hpp"
#include "progress.hpp"

#include <vector>

class system_world final : public board_world
{
  public:
    // `gang`: the transcript names the boards; `progress`: where the wait is drawn (none: nowhere).
    explicit system_world(bool gang, progress_display* progress = nullptr);

    command_id start_command(const std::string& line) override;
    std::vector<ended_command> wait_for_commands(clock::time_point until) override;
    folder_look look_at_folder(const std::string& folder) override;
    file_probe probe_file(const std::string& path) override;
    folder_identity identify_folder(const std::string& folder) override;
    bool is_missing(const std::string& path) override;
    std::string first_record_of_chunk() override;
    std::vector<volume> labelled_boards(std::string_view label) override;
    clock::time_point now() override;
    bool stop_requested() override;
    void tell(const board_event& event) override;

  private:
    bool gang_;
    progress_display* progress_;
    std::vector<process> running_;
    std::vector<command_id> running_ids_; // the id of each of running_
    command_id next_id_ = 1;
    disk_sequences disks_;                                 // what the looks read of each disk
    volume_finder volumes_{nullptr, close_volume_records}; // made at the first look for a label
};
