// Progress on the terminal: one line on standard error, kept at the bottom of the screen below
// the transcript, redrawn a few times a second, and gone when the run ends.
#pragma once

#include "run/progress_line.hpp"

#include <cstdint>
#include <string>
#include <vector>

// True when standard error is a terminal, with a size or without: the progress line is then drawn
// unless told otherwise (on a terminal without a size, redrawn with a carriage return).
bool progress_by_default();

// Where the line is drawn, and what it has told (see run/progress_line.hpp).
struct progress_display {
    bool shown = false;   // a line is drawn at all
    int rows = 0;         // the terminal's rows, the last one for the line; 0: not a terminal
    int columns = 0;      // the terminal's columns
    bool on_line = false; // not a terminal: a line drawn with a carriage return, still unended
    progress_state state;
    std::vector<std::string> block; // a station's lines at the bottom of the screen, as drawn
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

// A station's lines, one for each socket, drawn in place of the progress line at the bottom of
// the screen (the rows set apart grow with them), and only on a terminal with a size: elsewhere
// the station's event lines say it all.
void show_block(progress_display& display, const std::vector<std::string>& lines);

// Before another line of standard error (a command line that --verbose shows): off a terminal,
// ends the line drawn there, so that the other one starts a line of its own.
void end_progress_line(progress_display& display);

// Takes the line away and gives the whole screen back.
void end_progress(progress_display& display);
