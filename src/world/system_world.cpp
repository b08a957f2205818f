// The system's world for the board loop, over the system's calls (processes.hpp, probes.hpp,
// stop_signal.hpp, volumes.hpp) and the transcript's forms (transcript.hpp).
#include "world/system_world.hpp"

#include "image/chunking.hpp"
#include "run/destination.hpp"
#include "run/transcript.hpp"
#include "system/files.hpp"
#include "system/output.hpp"
#include "system/shell.hpp"
#include "system/stop_signal.hpp"
#include "system/text_files.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <system_error>

std::string send_line(std::string_view prefix)
{
    return send_command(chunk_file_name, prefix);
}

std::string remove_line(std::string_view prefix)
{
    return remove_command(staged_copy_path(prefix));
}

system_world::system_world(bool gang, bool verbose, progress_display* progress,
                           board_admission admit, source_file* source)
    : gang_(gang), verbose_(verbose), progress_(progress), admit_(admit), source_(source)
{
}

filled_chunk system_world::fill_chunk(std::uint64_t /*chunk*/)
{
    filled_chunk filled;
    filled.result = ::fill_chunk(source_->stream);
    filled.source_changed = source_changed(*source_);
    filled.position = source_position(source_->stream);
    return filled;
}

std::string system_world::refusal_of_chunk(chunk_result result)
{
    if (!source_->check_as_read || !chunk_refused(*source_, result))
        return {};
    return check_message(source_->check, source_->name);
}

void system_world::show_progress(std::uint64_t chunk, std::uint64_t position, std::uint64_t boards,
                                 bool last)
{
    if (progress_ != nullptr)
        ::show_progress(*progress_, chunk, position, boards, last);
}

command_id system_world::start_copy(const destination& board, std::uint64_t /*chunk*/)
{
    return start_command(send_line(board.prefix));
}

command_id system_world::start_remove(const destination& /*board*/, const std::string& path)
{
    return start_command(remove_command(path));
}

// Starts the command line, shown first with --verbose.
command_id system_world::start_command(const std::string& line)
{
    if (verbose_) {
        if (progress_ != nullptr)
            end_progress_line(*progress_);
        print_error("+ %s\n", line.c_str());
    }
    running_.push_back(start_process(line));
    running_ids_.push_back(next_id_);
    return next_id_++;
}

std::vector<ended_command> system_world::wait_for_commands(clock::time_point until)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now());
    const auto timeout = until == clock::time_point::max()
                             ? std::chrono::milliseconds(-1)
                             : std::max(left, std::chrono::milliseconds(0));
    std::vector<ended_command> ended;
    if (running_.empty()) { // a wait for the clock alone, which a stop signal ends
        if (timeout.count() >= 0)
            sleep_unless_stopped(timeout);
        return ended;
    }
    std::ranges::transform(
        wait_for_processes(running_, timeout), std::back_inserter(ended),
        [this](const ended_process& process_ended) {
            return ended_command{running_ids_[process_ended.index], process_ended.status};
        });
    for (const ended_command& command : ended) {
        const auto place = std::ranges::find(running_ids_, command.id) - running_ids_.begin();
        running_.erase(running_.begin() + place);
        running_ids_.erase(running_ids_.begin() + place);
    }
    return ended;
}

folder_look system_world::look_at_folder(const std::string& folder)
{
    return ::look_at_folder(folder, &disks_);
}

file_probe system_world::probe_file(const std::string& path)
{
    std::FILE* file = nullptr;
    file_probe probe{open_if_regular(path, file), {}};
    if (file != nullptr) {
        probe.first_line = first_line(file);
        std::fclose(file);
    }
    return probe;
}

folder_identity system_world::identify_folder(const std::string& folder)
{
    return identity_of_folder(folder);
}

bool system_world::is_missing(const std::string& path)
{
    return ::is_missing(path);
}

std::string system_world::first_record_of_chunk()
{
    return first_line_of(chunk_file_name);
}

// The path is made absolute first: a relative path's parents are the working folder's too.
folder_look system_world::look_at_nearest_parent(const std::string& folder)
{
    std::error_code error;
    std::filesystem::path path =
        std::filesystem::absolute(file_system_path(folder), error).lexically_normal();
    while (!error && path.has_relative_path()) {
        path = path.parent_path();
        const folder_look look = look_at_folder(name_of(path));
        if (look.state == folder_state::there)
            return look;
    }
    return {};
}

std::vector<destination> system_world::labelled_boards(std::string_view label,
                                                       const board_files& files)
{
    if (!volumes_)
        volumes_ = open_volume_finder();
    std::vector<destination> admitted;
    for (const volume& found : volumes_labelled(board_volumes(volumes_), label)) {
        destination board;
        if (admit_ != nullptr && admit_(found.prefix, files, board))
            admitted.push_back(std::move(board));
    }
    return admitted;
}

board_world::clock::time_point system_world::now()
{
    return clock::now();
}

bool system_world::stop_requested()
{
    return ::stop_requested();
}

void system_world::tell(const board_event& event)
{
    if (event.kind != event_kind::waiting)
        print_text(transcript_lines(event, gang_));
    else if (progress_ != nullptr)
        show_waiting(*progress_, static_cast<double>(event.number) / 1000.0,
                     static_cast<unsigned>(event.count));
}
