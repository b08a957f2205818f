// The progress line's state and words: what it tells, when it is due to be drawn again, and its
// text. The run decides what the line says; the world draws it (world/progress.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// What the progress line tells.
struct progress_figures {
    std::uint64_t chunk = 0;    // the chunk being sent, from 1; 0 while the image is checked whole
    std::uint64_t chunks = 0;   // how many chunks the source makes; 0 when not known
    std::uint64_t position = 0; // bytes of the source read
    std::uint64_t size = 0;     // bytes in the source; 0 when not known
    double seconds = 0;         // since the start of the run
    std::uint64_t boards = 0;   // the boards still in a gang run; 0 for a single run
};

// The progress line, for example "morceau 2/3 | 45 % | 12.5 Mio/s | reste 0:07", or in a gang run
// "morceau 2/3 | 7 cartes | 45 % | ..."; while the image is checked whole (--check) before anything
// is sent, "verification | 45 % | 210.3 Mio/s | reste 0:02".
std::string progress_line(const progress_figures& figures);

using progress_clock = std::chrono::steady_clock;

// What the line has told so far in a run.
struct progress_state {
    std::uint64_t size = 0;   // bytes in the source; 0 when not known
    std::uint64_t chunks = 0; // how many chunks the source makes; 0 when not known
    progress_clock::time_point start;
    progress_clock::time_point drawn; // when the line was last drawn
    std::string line;                 // the chunk's line last drawn
};

// The state of a run's line that starts at `start`.
progress_state start_progress_state(std::uint64_t size, std::uint64_t chunks,
                                    progress_clock::time_point start);

// True when the line is to be drawn again at `now`: it is drawn at most every quarter second, but
// for the `last` line, which is always drawn. `now` is then when it was last drawn.
bool progress_due(progress_state& state, progress_clock::time_point now, bool last = false);

// The line for the chunk, the position and the boards still in a gang run (0 for a single run),
// kept as the chunk's line. The line of the last chunk tells the whole source done with: the run
// reads nothing after the end record.
std::string chunk_progress(progress_state& state, progress_clock::time_point now,
                           std::uint64_t chunk, std::uint64_t position, std::uint64_t boards,
                           bool last);

// The line of the check of the whole image, read as far as `position`.
std::string check_progress(const progress_state& state, progress_clock::time_point now,
                           std::uint64_t position);

// The chunk's line with how long the boards' answer has been awaited, out of how many seconds,
// for example "morceau 2/3 | 66 % | attente de la carte 3 s / 30 s".
std::string waiting_progress(const progress_state& state, double waited, unsigned limit);
