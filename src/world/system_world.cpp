// The system's world for the board loop, over the system's calls (processes.hpp, probes.hpp,
// stop_signal.hpp, volumes.hpp) and the transcript's forms (transcript.hpp).
#include "world/system_world.hpp"

#include "image/chunking.hpp"
#include "run/boards.hpp"
#include "run/destination.hpp"
#include "run/transcript.hpp"
#include "system/files.hpp"
#include "system/output.hpp"
#include "system/serial_file.hpp"
#include "system/shell.hpp"
#include "system/station_watch.hpp"
#include "system/stop_signal.hpp"
#include "system/text_files.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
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

// The pointers are borrowed and must outlive this object. A null one turns its feature off, except
// that fill_chunk and refusal_of_chunk read through the source without a test, so a caller of
// those two must have given one.
system_world::system_world(bool gang, bool verbose, progress_display* progress,
                           board_admission admit, source_file* source, serial_run* serial)
    : gang_(gang), verbose_(verbose), progress_(progress), admit_(admit), source_(source),
      serial_(serial)
{
}

system_world::~system_world()
{
    std::error_code error;
    // The flag is set from what create_directory returned, so a folder that this object did not
    // make is left alone. The error code overload keeps a failed removal from throwing out of the
    // destructor.
    if (serial_folder_made_)
        std::filesystem::remove_all(serial_folder_name, error);
}

// Fills the chunk file from the source's stream, then writes the serial numbers into it. The
// numbers come last because they are patched into the file that the fill has just written; the
// position told is the source's own.
filled_chunk system_world::fill_chunk(std::uint64_t chunk)
{
    filled_chunk filled;
    filled.result = ::fill_chunk(source_->stream);
    filled.source_changed = source_changed(*source_);
    filled.position = source_position(source_->stream);
    // Nothing is patched after a failed write, and numbers that can't be written count as a failed
    // write too, so the caller has one failure to handle.
    if (filled.result != chunk_result::write_failed && !write_numbers_into_chunk(chunk))
        filled.result = chunk_result::write_failed;
    return filled;
}

namespace
{

// The whole file at `path` into `text`; false when it can't be read.
bool read_whole(const char* path, std::string& text)
{
    // Binary mode keeps the line endings as they are, so that a patched chunk differs from the
    // source's in its records alone.
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return false;
    text.clear();
    std::array<char, std::size_t{64} * 1024> block{};
    std::size_t got = 0;
    while ((got = std::fread(block.data(), 1, block.size(), file)) > 0)
        text.append(block.data(), got);
    // A read of zero bytes ends the loop at the end of the file and on an error alike; the
    // stream's error flag tells the two apart.
    const bool read = std::ferror(file) == 0;
    return std::fclose(file) == 0 && read;
}

// Writes `text` over the file at `path`, every byte of it written before it returns.
bool write_whole(const char* path, const std::string& text)
{
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Closing comes first in the test so that the file is closed even after a short write. It also
    // flushes what is still buffered, so a full disk may show up only here.
    return std::fclose(file) == 0 && written;
}

} // namespace

// The chunk just filled, when it holds records of the number: written with the board's number
// over the chunk file (one board), or, in a gang, once for each board that has one into its own
// folder of the private folder, the chunk file left as the source has it. The chunk's text is read
// whole: a chunk's 2000 records at most.
bool system_world::write_numbers_into_chunk(std::uint64_t chunk)
{
    // Emptied for each chunk: one without the number must not be sent from the copies made for an
    // earlier chunk. With the list empty, own_chunk_of falls back to the chunk file.
    own_chunks_.clear();
    if (serial_ == nullptr || serial_->numbers.empty() || !holds_serial_records(chunk))
        return true;
    // Chunks count from 1 and records from 0: with 2000 records to a chunk, chunk 3 starts at
    // record 4000.
    const std::uint64_t first = (chunk - 1) * chunk_record_limit;
    std::string text;
    if (!read_whole(chunk_file_name, text))
        return false;
    // One place for each board, in the order of the numbers. A board without a number keeps ""
    // here, and so is sent the plain chunk file.
    own_chunks_.resize(serial_->numbers.size());
    for (std::size_t i = 0; i < serial_->numbers.size(); ++i) {
        if (!serial_->numbers[i])
            continue;
        // Each board's number is patched into a fresh copy of the source's text, not over the
        // number of the board before it.
        std::string patched = text;
        if (!patch_chunk(patched, first, serial_->records,
                         bytes_of_serial(serial_->field, *serial_->numbers[i])))
            return false;
        // In a single run the own copies stay "", so start_copy sends the chunk file, which now
        // holds the number.
        if (!gang_)
            return write_whole(chunk_file_name, patched);
        // Folders count from 1: the board at place 0 gets fic1.serie, folder 1. The file in it
        // keeps the chunk file's name.
        const std::string folder =
            std::string(serial_folder_name) + native_separator + std::to_string(i + 1);
        std::error_code error;
        std::filesystem::create_directories(file_system_path(folder), error);
        own_chunks_[i] = folder + native_separator + chunk_file_name;
        if (error || !write_whole(own_chunks_[i].c_str(), patched))
            return false;
    }
    return true;
}

// True when chunk `chunk` holds records of the serial number.
bool system_world::holds_serial_records(std::uint64_t chunk) const
{
    const std::uint64_t first = (chunk - 1) * chunk_record_limit;
    // The first comparison guards the second, whose unsigned subtraction would wrap for an earlier
    // record. With 2000 records to a chunk, chunk 2 starts at 2000: record 3999 gives 1999 and is
    // in, record 4000 gives 2000 and is out.
    return std::ranges::any_of(serial_->records, [first](const serial_record& r) {
        return r.index >= first && r.index - first < chunk_record_limit;
    });
}

std::string station_chunk_path(std::uint64_t chunk)
{
    return std::string(station_folder_name) + native_separator + std::to_string(chunk) +
           native_separator + chunk_file_name;
}

void system_world::serve_station(station_watch& watch)
{
    // Kept by address, so the watch must outlive its use here. Once it is set, copies come from
    // the station's folder, before_first_chunk takes no numbers, and wait_for_arrivals and
    // typed_lines go through the watch.
    watch_ = &watch;
}

void system_world::number_board(const std::string& found_at, std::uint64_t number,
                                std::optional<std::uint64_t> serial)
{
    // A board found where an earlier one was replaces it, so the searches by place find the
    // newcomer, with its own number and no trace of the last copy.
    std::erase_if(station_boards_,
                  [&found_at](const station_board& board) { return board.found_at == found_at; });
    station_boards_.push_back({found_at, number, serial, {}});
    if (serial && !serial_folder_made_) {
        std::error_code error;
        // Made when the first board with a serial number arrives; a station whose boards have none
        // never creates it. A failure is not told here: it shows when station_chunk_for can't
        // write the board's copy.
        serial_folder_made_ = std::filesystem::create_directory(serial_folder_name, error);
        std::filesystem::permissions(serial_folder_name, std::filesystem::perms::owner_all, error);
    }
}

// Takes the serial numbers for the whole run in one go. False means that they could not be had, or
// that the private folder could not be made; true without taking any when there is nothing to
// number.
bool system_world::before_first_chunk(const board_set& set)
{
    if (watch_ != nullptr)
        return true; // a station's boards took their numbers as they arrived
    if (serial_ == nullptr)
        return true;
    serial_->numbers.assign(set.boards.size(), std::nullopt);
    std::vector<std::size_t> taking;
    // A board that is already out takes no number, so none is used up for it.
    for (std::size_t i = 0; i < set.boards.size(); ++i) {
        if (set.boards[i].standing.state != board_state::out)
            taking.push_back(i);
    }
    if (taking.empty())
        return true;
    if (gang_) {
        std::error_code error;
        // A folder left from before goes first: create_directory returns false for one that
        // exists, which would be taken below for a failure.
        std::filesystem::remove_all(serial_folder_name, error);
        serial_folder_made_ = std::filesystem::create_directory(serial_folder_name, error);
        std::filesystem::permissions(serial_folder_name, std::filesystem::perms::owner_all, error);
        if (!serial_folder_made_) {
            print("Impossible d'ecrire %s\n", serial_folder_name);
            return false;
        }
    }
    std::uint64_t number = 0;
    // Reserves as many consecutive numbers as there are boards taking one, and puts the first into
    // `number`. The largest value that the field can hold is passed as the bound. A reservation
    // that was stopped ends without a message.
    switch (reserve_serial_numbers(serial_->file, taking.size(), largest_serial(serial_->field),
                                   number)) {
    case serial_reservation::reserved:
        break;
    case serial_reservation::stopped:
        return false;
    case serial_reservation::invalid:
        print("Fichier de numeros invalide : %s\n", serial_->file);
        return false;
    case serial_reservation::run_out:
        print("Plus de numero de serie dans %s\n", serial_->file);
        return false;
    }
    // If the first number is 41 and the boards at places 0 and 2 take one, they get 41 and 42, and
    // place 1 stays without.
    for (const std::size_t i : taking) {
        serial_->numbers[i] = number;
        if (gang_)
            print("Numero de serie %llu : %s\n", static_cast<unsigned long long>(number),
                  set.boards[i].found_at.c_str());
        else
            print("Numero de serie : %llu\n", static_cast<unsigned long long>(number));
        ++number;
    }
    // Boards that are out are listed too, so that a place here is the same place in the numbers
    // and in own_chunks_; own_chunk_of depends on that. The names are appended, so this must run
    // once for an object.
    std::ranges::transform(set.boards, std::back_inserter(boards_by_name_),
                           [](const destination& board) { return board.found_at; });
    return true;
}

std::string system_world::refusal_of_chunk(chunk_result result)
{
    // An empty answer means that the chunk is not refused. The question is put only for a source
    // that is checked as it is read.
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

const std::string& system_world::own_chunk_of(const destination& board) const
{
    // The function returns a reference, so the empty answer needs a string that outlives the call.
    static const std::string none;
    if (watch_ != nullptr) {
        // For a station this is the file of the board's last copy, which is the station's shared
        // chunk when the chunk holds no number; it is "" before the first copy.
        const auto at =
            std::ranges::find(station_boards_, board.found_at, &station_board::found_at);
        return at != station_boards_.end() ? at->copied : none;
    }
    const auto named = std::ranges::find(boards_by_name_, board.found_at);
    // A name that isn't found gives the list's size, which is past the end of own_chunks_ and so
    // gives "". The same test covers a chunk that has no own copies.
    const auto at = static_cast<std::size_t>(named - boards_by_name_.begin());
    return at < own_chunks_.size() ? own_chunks_[at] : none;
}

// A station's board's copy of chunk `chunk`: the station's chunk, or for a chunk that holds the
// board's serial number its own copy, written into its folder of the private folder; "" when
// that could not be written.
std::string system_world::station_chunk_for(station_board& board, std::uint64_t chunk)
{
    // Set to the shared chunk first, since that is the text read and patched below. It moves to
    // the board's own file only once that is written; the shared chunk is never altered, as other
    // boards copy from it.
    board.copied = station_chunk_path(chunk);
    if (!board.serial || serial_ == nullptr || !holds_serial_records(chunk))
        return board.copied;
    const std::string folder =
        std::string(serial_folder_name) + native_separator + std::to_string(board.number);
    std::string own = folder + native_separator + chunk_file_name;
    std::string text;
    std::error_code error;
    std::filesystem::create_directories(file_system_path(folder), error);
    if (error || !read_whole(board.copied.c_str(), text) ||
        !patch_chunk(text, (chunk - 1) * chunk_record_limit, serial_->records,
                     bytes_of_serial(serial_->field, *board.serial)) ||
        !write_whole(own.c_str(), text))
        return {};
    board.copied = own;
    return own;
}

command_id system_world::start_copy(const destination& board, std::uint64_t chunk)
{
    if (watch_ != nullptr) {
        const auto at =
            std::ranges::find(station_boards_, board.found_at, &station_board::found_at);
        // A place that number_board was never told of gets the shared chunk, without a number.
        const std::string from =
            at == station_boards_.end() ? station_chunk_path(chunk) : station_chunk_for(*at, chunk);
        if (from.empty()) {
            // The copy of a file that is not there fails: the board fails at this chunk, as at
            // any copy that failed.
            print("Impossible d'ecrire le fichier %s\n", serial_folder_name);
            return start_command(send_command(station_chunk_path(chunk) + ".absent", board.prefix));
        }
        return start_command(send_command(from, board.prefix));
    }
    const std::string& own = own_chunk_of(board);
    if (!own.empty())
        return start_command(send_command(own, board.prefix));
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
    // The two lists go in step: the same place holds a process and its id. Places shift as
    // commands end, while an id stays the command's own.
    running_.push_back(start_process(line));
    running_ids_.push_back(next_id_);
    return next_id_++;
}

std::vector<ended_command> system_world::wait_for_commands(clock::time_point until)
{
    // No watch is passed even for a station, so arrivals and typed lines don't cut this wait
    // short.
    return wait_with(until, nullptr);
}

std::vector<ended_command> system_world::wait_for_arrivals(clock::time_point until)
{
    std::fflush(stdout); // the lines told so far are seen while the station waits, as they come
    return wait_with(until, watch_);
}

std::vector<std::string> system_world::typed_lines()
{
    return watch_ != nullptr ? watch_->typed_lines() : std::vector<std::string>{};
}

void system_world::show_sockets(const std::vector<std::string>& lines)
{
    if (progress_ != nullptr)
        show_block(*progress_, lines);
}

bool system_world::board_at(const std::string& folder)
{
    return file_system_at(folder, look_at_folder(folder));
}

// Waits for the commands until `until`, and with `watch`, also only until what it watches changes.
std::vector<ended_command> system_world::wait_with(clock::time_point until, station_watch* watch)
{
    // Rounded up, because 0.4 ms left would otherwise become 0 and the caller would spin until the
    // deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now());
    // The largest time point stands for no deadline and becomes -1; a deadline already past
    // becomes 0, a look without waiting.
    const auto timeout = until == clock::time_point::max()
                             ? std::chrono::milliseconds(-1)
                             : std::max(left, std::chrono::milliseconds(0));
    std::vector<ended_command> ended;
    // With no command and no deadline this returns at once, as nothing could end the wait. A watch
    // still waits with no command running, since an arrival can end it.
    if (running_.empty() && watch == nullptr) { // a wait for the clock alone, which a stop
                                                // signal ends
        if (timeout.count() >= 0)
            sleep_unless_stopped(timeout);
        return ended;
    }
    // The places reported are those in running_ as it was during the wait, so they are all turned
    // into ids before anything is erased.
    std::ranges::transform(
        watch != nullptr ? watch->wait(running_, timeout) : wait_for_processes(running_, timeout),
        std::back_inserter(ended), [this](const ended_process& process_ended) {
            return ended_command{running_ids_[process_ended.index], process_ended.status};
        });
    for (const ended_command& command : ended) {
        // Looked up afresh each time because an erase moves the later ones: with ids 4, 5 and 6
        // running, once 4 is erased, 6 is at place 1 and no longer at 2.
        const auto place = std::ranges::find(running_ids_, command.id) - running_ids_.begin();
        running_.erase(running_.begin() + place);
        running_ids_.erase(running_ids_.begin() + place);
    }
    return ended;
}

folder_look system_world::look_at_folder(const std::string& folder)
{
    // The leading colons reach the free function, which the member of the same name hides. The
    // same disks_ goes to each look, so what one look read is there for the next.
    return ::look_at_folder(folder, &disks_);
}

file_probe system_world::probe_file(const std::string& path)
{
    std::FILE* file = nullptr;
    file_probe probe{open_if_regular(path, file), {}};
    // The file is handed back open only in some cases; otherwise the first line stays empty and
    // the state alone tells why.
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

disk_identity system_world::identify_disk(const std::string& folder)
{
    return disk_under(folder);
}

bool system_world::is_missing(const std::string& path)
{
    return ::is_missing(path);
}

std::string system_world::first_record_of_chunk(const destination& board)
{
    const std::string& own = own_chunk_of(board);
    // Reads the file that this board is sent, not always the common one: a board's own copy can
    // differ from it in the records of the number.
    return first_line_of(own.empty() ? chunk_file_name : own);
}

// The path is made absolute first: a relative path's parents are the working folder's too.
folder_look system_world::look_at_nearest_parent(const std::string& folder)
{
    std::error_code error;
    std::filesystem::path path =
        std::filesystem::absolute(file_system_path(folder), error).lexically_normal();
    // Climbs before it looks, so the folder itself is never tried: for /media/a/b it looks at
    // /media/a, /media and then /. The root has no relative part, which ends the loop.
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
        // The admission fills in `board`, so the disk's identity is set after it. Without an
        // admission function no drive is taken.
        if (admit_ != nullptr && admit_(found.prefix, files, board)) {
            // Its disk as the list's own look found it: a disk that left since has no identity.
            board.standing.disk = found.disk;
            admitted.push_back(std::move(board));
        }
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
    // The text is passed as an argument, not as the format, so a percent sign in it is printed as
    // it is.
    if (told_on_standard_error(event.kind))
        print_error("%s", transcript_lines(event, gang_).c_str());
    else if (event.kind != event_kind::waiting)
        print_text(transcript_lines(event, gang_));
    else if (progress_ != nullptr)
        show_waiting(*progress_, static_cast<double>(event.number) / 1000.0,
                     static_cast<unsigned>(event.count));
}
