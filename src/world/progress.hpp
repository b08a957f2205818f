// Progress on the terminal: one line on standard error, kept at the bottom of the screen below
// the transcript, redrawn a few times a second, and gone when the run ends.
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

// True when standard error is a terminal, with a size or without: the progress line is then drawn
// unless told otherwise (on a terminal without a size, redrawn with a carriage return).
bool progress_by_default();

// Where and when the line is drawn.
struct progress_display {
    bool shown = false; // a line is drawn at all
    int rows = 0;       // the terminal's rows, the last one for the line; 0: not a terminal
    int columns = 0;    // the terminal's columns
    std::uint64_t size = 0;
    std::uint64_t chunks = 0;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point drawn; // when the line was last drawn
    std::string line;                            // the chunk's line last drawn
    bool on_line = false; // not a terminal: a line drawn with a carriage return, still unended
};

// Starts the display: `wanted` says whether there is one; on a terminal the screen above its last
// row is set apart for the transcript, and Ctrl-C or another signal that ends hexsend gives the
// screen back first.
progress_display start_progress(bool wanted, std::uint64_t size, std::uint64_t chunks);

// Draws the line for the chunk, the position and the boards still in a gang run (0 for a single
// run), unless it was drawn very recently. The line of the last chunk is always drawn, with the
// whole source done with: the run reads nothing after the end record.
void show_progress(progress_display& display, std::uint64_t chunk, std::uint64_t position,
                   std::uint64_t boards, bool last);

// Draws the line of the check of the whole image, read as far as `position`, unless it was drawn
// very recently.
void show_check_progress(progress_display& display, std::uint64_t position);

// Draws the chunk's line with how long the boards' answer has been awaited, out of how many
// seconds, for example "morceau 2/3 | 66 % | attente de la carte 3 s / 30 s", unless it was drawn
// very recently.
void show_waiting(progress_display& display, double waited, unsigned limit);

// Before another line of standard error (a command line that --verbose shows): off a terminal,
// ends the line drawn there, so that the other one starts a line of its own.
void end_progress_line(progress_display& display);

// Takes the line away and gives the whole screen back.
void end_progress(progress_display& display);
