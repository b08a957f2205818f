// What one simulated run is made of, drawn from a seed: the options as a user combines them, and
// for each board of each batch a behaviour from the models of the boards the project measured
// (doc/testing.md, "The simulated board loop").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using sim_ms = std::chrono::milliseconds;

// How the board's drive looks while the board is away, as each system shows it.
enum class board_kind {
    kernel,  // Linux: a dead mount (same st_dev, an empty listing, no /sys/dev/block entry) until
             // it is unmounted; back as a new disk under the same device number (a new diskseq)
    fuse,    // unmounted at once; back on a new mount, a new device, no disk under it
    windows, // not ready while away (or, a drive linked to a folder, the folder bare or gone); back
             // with the same volume serial
};

// The board's folder while the board is away.
enum class away_folder {
    bare,      // a fixed mount point: the folder stays, on the machine's own disk
    removed,   // a desktop's mount point, removed while away
    not_ready, // a Windows drive that is not ready
};

// What the board does with a file it was given.
enum class answer_kind {
    keep,        // keeps it; FAIL.TXT tells of a refusal
    gone,        // removes it; FAIL.TXT tells of a refusal
    rename,      // renames it FIC1.RDY when taken, FIC1.ERR when refused
    drop_unread, // deletes it and takes nothing, without going away
};

// What may go wrong with the board (one at most).
enum class board_fault {
    none,
    refuse_once,    // refuses chunk `fault_chunk` the first time it gets it
    refuse_always,  // refuses chunk `fault_chunk` every time
    kept_fail_file, // refuses `fault_chunk` once, and its fail file can't be deleted
    never_back,     // leaves after its `fault_chunk`-th file and never comes back
    io_error,       // the first copy of chunk `fault_chunk` fails with an I/O error
    leaves_on_file, // leaves as soon as each file is on it: the copy line fails
    late,           // plugged in `late_by` after the start
    leftover_copy,  // a staged copy an earlier run left
    leftover_ready, // a ready file an earlier run left
    leftover_fail,  // a fail file from an earlier run
    leaves_at_copy, // leaves as the copy of `fault_chunk` starts, before cp opens its target
    unplugged,      // pulled out `late_by` after the start, and plugged in again after `away_time`
    kept_till_gone, // refuses `fault_chunk` once, and its fail file can't be deleted until it left
    ready_and_fail, // refuses `fault_chunk` once, showing a ready file beside its fail file
    back_at_once,   // kernel: after file `fault_chunk`, away and back within 2 ms as a new disk
    leaves_on_cleared, // refuses `fault_chunk` once, and leaves as its fail file is removed
    copy_killed,       // the first copy line of `fault_chunk` is killed by a signal of its own
    pulled_in_read,    // away and back after its first file, then pulled for good as the loop
                       // reads whether its staged copy is still there
    pulled_for_good,   // pulled out `late_by` after the start, and never plugged in again
};

struct board_plan {
    board_kind kind = board_kind::fuse;
    away_folder away = away_folder::bare;
    answer_kind answer = answer_kind::keep;
    bool leaves = false; // goes away after each file
    sim_ms copy_time{20};
    sim_ms leave_delay{0};   // from the file on it to leaving
    sim_ms unmount_delay{0}; // a dead mount's time before the automounter unmounts it
    sim_ms away_time{0};     // from unmounted to mounted again
    sim_ms answer_delay{0};  // a board that stays: from the file on it to its answer
    board_fault fault = board_fault::none;
    std::uint64_t fault_chunk = 0;
    sim_ms late_by{0};
    bool new_disk_on_return = false; // kernel: back as another disk, under another device number
};

// What ends a board's run, as its model and the options decide it.
enum class ending_kind {
    unknown,     // more than one ending is right (see ending_of)
    ok,          // it gets the whole image
    refused,     // it fails at `chunk`, its fail file told
    no_answer,   // it fails at `chunk`, not answering within --wait
    send_failed, // it fails at `chunk`, its copy line failing
    not_found,   // without --wait, its folder is not there at the start: out before the first chunk
    gone,        // it fails at `chunk`, told gone
};

struct board_ending {
    ending_kind kind = ending_kind::unknown;
    std::uint64_t chunk = 0;
    unsigned retries = 0;  // the retries told for it
    unsigned refusals = 0; // its fail files told
};

// What happens at a drawn call into the world, between two calls of the loop.
enum class jolt_kind {
    pull,  // the board is pulled out (if there), and comes back after its time away
    back,  // the board comes back at once (if away, or not plugged in yet)
    hurry, // the board's next move (leaving, answering, coming back) happens at once
    stop,  // a stop signal comes (Ctrl-C or SIGTERM, as drawn)
};

struct jolt {
    std::uint64_t call = 0; // the world's call it comes at, from the start of the run
    std::size_t board = 0;  // the board of the batch it moves
    jolt_kind kind = jolt_kind::pull;
};

enum class stop_kind { none, ctrl_c, sigterm };

// How the boards of a run found by their label (--label) come back after each file: each mover's
// mount point's folder is left bare, and it comes back at the first mount point not there (as a
// desktop mounts beside an old folder: DFU, DFU1, DFU2...), where the loop follows it when the
// pairing is the only one possible.
enum class label_scene {
    none,        // the boards are given by prefix
    one_mover,   // one board goes away after each file, the others stay
    two_movers,  // two boards of the one label go away after each file
    taken_place, // one mover, and a board pulled for good, whose mount point it may come back at
};

struct run_plan {
    std::uint64_t seed = 0;
    std::uint64_t run = 0;
    std::uint64_t chunks = 1;
    std::size_t boards = 1;
    std::string ready_file;
    std::vector<std::string> fail_files;
    sim_ms stop_at{0}; // from the start of the run
    sim_ms second_stop_at{0};
    std::vector<jolt> jolts;         // in the order of their calls
    std::size_t changed_batch = 0;   // the batch (from 1; 0: none) whose source changes
    std::uint64_t changed_chunk = 0; // at the reading of this chunk
    std::size_t changed_before = 0;  // the batch (from 2; 0: none) before which the source changed
    std::string label;               // the boards' label, with --label ("": none)
    sim_ms extra_drive_at{0}; // with a label: when a drive of that label that is no board of the
                              // run is plugged in, in each batch (from its start)
    std::vector<std::vector<board_plan>> batches;
    unsigned wait_seconds = 0;
    unsigned retries = 0;
    stop_kind stop = stop_kind::none;
    stop_kind second_stop = stop_kind::none; // a second signal, after the first
    stop_kind jolt_stop = stop_kind::ctrl_c; // the kind of a stop that comes as a jolt
    label_scene scene = label_scene::none;
    bool gang = false;
    bool verbose = false;
    bool stop_in_removal = false; // SIGTERM as the first fail file of a board to retry is removed
    bool extra_drive = false;     // such a drive comes (at extra_drive_at)
    bool other_drive_with_mover = false; // it comes as a mover first comes back elsewhere, at the
                                         // same moment (the loop sees both at once)
};

run_plan draw_run(std::uint64_t seed, std::uint64_t run);

// The board's prefix: /sim/b1/, /sim/b2/...; beyond the boards of the run, the mount points a
// board found by its label may come back at.
std::string board_prefix(std::size_t board);

// True when the board goes away after each file in a run found by its label.
bool label_mover(const run_plan& plan, std::size_t board);

// The name of the file the board tells a refusal by.
std::string refusal_file(const board_plan& board);

// True when the run's options let hexsend see the board refuse a file: the board's fail file is
// watched, and it is there when hexsend reads it (with --wait, or at once).
bool refusal_visible(const board_plan& board, const run_plan& plan);

// True when the board suits the run and nothing goes wrong with it: no fault, an answer the options
// await, away long enough to be seen and back well within --wait. Such a board must be ok.
bool board_suits_run(const board_plan& board, const run_plan& plan);

// The one right ending of the board in a run with no stop, no jolt at it and no change of the
// source; unknown when its model allows more than one.
board_ending ending_of(const board_plan& board, const run_plan& plan);

// True when the run watches the fail file `name` (case ignored).
bool watched(const run_plan& plan, std::string_view name);

// The run's options as hexsend's command line, and the board's model, for the trace.
std::string describe_options(const run_plan& plan);
std::string describe_board(const board_plan& board);
