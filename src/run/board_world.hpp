// What the board loop is given of the world, and all it knows of it: copies and removals started
// and ended, looks at the boards' folders and files, the drives that carry a label, the clock and
// its waits, the stop signal, and an event for each message. The system's own world is
// system_world; the simulated one lives with the tests.
#pragma once

#include "system/world_values.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct destination;
struct board_files;
struct board_set;

// A copy or removal the world started, as the world tells it apart from the others.
using command_id = std::uint64_t;

// A copy or removal that ended, and how.
struct ended_command {
    command_id id = 0;
    command_status status = command_status::failure;
};

// What filling the chunk file with the next chunk of the source came to.
struct filled_chunk {
    chunk_result result = chunk_result::source_exhausted;
    std::uint64_t position = 0;  // the bytes of the source read so far
    bool source_changed = false; // what was read of it since it was opened may not be what the
                                 // chunk holds
};

// What a look at a file of a board finds: its kind and, for a regular file, its first line (its
// line end left out, read up to a bound far beyond any record).
struct file_probe {
    file_kind kind = file_kind::absent;
    std::string first_line;
};

// What the loop tells as it goes: one event for each message of the transcript (see
// transcript.hpp, which turns them into its lines), and the wait that the progress line shows.
enum class event_kind {
    sending,         // "envoi de fichier", "attente fin de transfert": a send step begins
    removing,        // "effacement de fichier": a remove step begins
    not_a_file,      // `text`, a path at the board, is not a file
    refused,         // the board at `prefix` refused the chunk: `text`, its fail file's line
    gone,            // the destination at `prefix` went away
    duplicate,       // the board at `prefix` came as the folder of another board of the run
    followed,        // the board at `prefix` came back at `text`
    replaced,        // the board back at `prefix` is another: `text`, the serial number of the
                     // disk first held there and that of the disk back, a line end between them
    no_answer,       // the board at `prefix` did not answer in `number` seconds
    send_failed_to,  // in a gang, the copy to the board at `prefix` failed
    send_failed,     // the copy failed, and the run stops (a single run)
    interrupted,     // the run stops: Ctrl-C or a stop signal
    retry,           // the chunk goes again to the board at `prefix`, for the `number`-th time
    summary,         // a gang's summary: `number` boards of `count` programmed
    board_ok,        // a summary's line: the board at `prefix` got the whole image
    board_failed,    // a summary's line: the board at `prefix` failed at chunk `number`
    waiting,         // the boards' answers have been awaited `number` ms, of `count` seconds
    not_found,       // without --wait, the folder of the destination at `prefix` is not there
    source_changed,  // the source changed while it was sent
    chunk_unwritten, // the chunk file could not be written
    image_refused,   // the image check refused the chunk just read: `text`, its message
    no_end_record,   // the source `text` ended without its end record
    // A station's (station.hpp):
    station_open,     // the station begins: `count` sockets, or the boards labelled `text`
    board_arrived,    // the station's board `number` arrived at `prefix`
    identity_unknown, // the board at `prefix` has no identity the system tells
    board_done,       // board `number` at `prefix` got the `count` chunks, in `text` seconds
    board_given_up,   // board `number` at `prefix` failed at chunk `count`
    board_pulled,     // board `number` at `prefix` was pulled out, and another plugged in
    not_understood,   // the operator typed a line that is not q
    end_asked,        // q was typed: no board is taken any more, `number` are in progress
    station_total,    // the station ended: `number` boards programmed of `count`
};
// (Every kind but waiting is a line of standard output, but those that told_on_standard_error
// names.)

struct board_event {
    event_kind kind = event_kind::sending;
    std::string prefix;
    std::string text;
    std::uint64_t number = 0;
    std::uint64_t count = 0;
};

class board_world
{
  public:
    using clock = std::chrono::steady_clock;

    board_world() = default;
    board_world(const board_world&) = delete;
    board_world& operator=(const board_world&) = delete;
    board_world(board_world&&) = delete;
    board_world& operator=(board_world&&) = delete;
    virtual ~board_world() = default;

    // Fills the chunk file with the next chunk of the source, chunk `chunk` (from 1), as one read
    // of the source's blocks: no call for each record.
    virtual filled_chunk fill_chunk(std::uint64_t chunk) = 0;

    // With the source checked as it is read: the check's message when the chunk just filled, which
    // ended as `result`, must not be sent; "" otherwise.
    virtual std::string refusal_of_chunk(chunk_result result) = 0;

    // Draws the progress line for the chunk, the source read up to `position` and the boards still
    // in a gang run (0 for a single run); `last`: the last chunk.
    virtual void show_progress(std::uint64_t chunk, std::uint64_t position, std::uint64_t boards,
                               bool last) = 0;

    // Starts the copy of the chunk file (holding chunk `chunk`) to the board, and goes on at once.
    // The real world makes its command line from the destination's prefix (and shows it first with
    // --verbose).
    virtual command_id start_copy(const destination& board, std::uint64_t chunk) = 0;

    // Starts the removal of the file at `path`, one of the board's (its staged copy, its ready
    // file, a fail file), and goes on at once.
    virtual command_id start_remove(const destination& board, const std::string& path) = 0;

    // The copies and removals that have ended since it was last asked, waiting for one to end
    // until `until` at the latest (not at all when that has come), or until a stop signal comes.
    // With none running, a wait until `until`.
    virtual std::vector<ended_command> wait_for_commands(clock::time_point until) = 0;

    // The folder, as a look finds it (see folder_look).
    virtual folder_look look_at_folder(const std::string& folder) = 0;

    // The folder's nearest parent that is there, as a look finds it (absent when none is).
    virtual folder_look look_at_nearest_parent(const std::string& folder) = 0;

    // The file at `path`, looked at without waiting (a FIFO is never opened).
    virtual file_probe probe_file(const std::string& path) = 0;

    // The folder's identity (see folder_identity): what tells one board reached by two
    // names or mount points.
    virtual folder_identity identify_folder(const std::string& folder) = 0;

    // The USB disk under the folder (see disk_identity); nothing known in a world that can't tell.
    virtual disk_identity identify_disk(const std::string& /*folder*/) { return {}; }

    // True only when nothing is at the path and the system says so ("no such file"): a path that
    // can't be looked at for another reason (an I/O error, a drive not ready) is not missing.
    virtual bool is_missing(const std::string& path) = 0;

    // The first record of the chunk being sent to the board, as the file it is copied from holds it
    // (the chunk file; in a gang with serial numbers the board's own copy of the chunk; in a
    // station the station's chunk, or the board's own copy).
    virtual std::string first_record_of_chunk(const destination& board) = 0;

    // The drives that can be boards and carry the label (case ignored), sorted by prefix, each made
    // a destination whose board answers with `files`: only those that the run's admission takes (a
    // prefix the interpreter can be given, not the working folder), its `standing.disk` the USB
    // disk the list's own look found under it.
    virtual std::vector<destination> labelled_boards(std::string_view label,
                                                     const board_files& files) = 0;

    // Once the boards are prepared, before the first chunk is filled: what the boards still in the
    // run (in their order) take before they get anything, their serial numbers, told as it is
    // taken. False when the run can't go on (the message told); the world that gives them none
    // goes on.
    virtual bool before_first_chunk(const board_set& /*set*/) { return true; }

    // For a station: true when a board is at the socket whose folder is `folder`: a file system
    // mounted there, not a folder alone, a bare mount point or a mount whose look fails.
    virtual bool board_at(const std::string& folder)
    {
        const folder_look look = look_at_folder(folder);
        return look.state == folder_state::there && look.mount_point;
    }

    // For a station: its sockets' lines, drawn in place where the world can (a terminal).
    virtual void show_sockets(const std::vector<std::string>& /*lines*/) {}

    // For a station: the lines typed on standard input since it was last asked, in their order,
    // each without its line end (only its first characters kept); none once the input ended.
    virtual std::vector<std::string> typed_lines() { return {}; }

    // For a station: waits as wait_for_commands does, but also only until the mounts change or a
    // line is typed, where the world tells them.
    virtual std::vector<ended_command> wait_for_arrivals(clock::time_point until)
    {
        return wait_for_commands(until);
    }

    virtual clock::time_point now() = 0;

    // True once a stop signal came (Ctrl-C, SIGTERM, SIGHUP).
    virtual bool stop_requested() = 0;

    // One event of the loop, as it happens.
    virtual void tell(const board_event& event) = 0;
};
