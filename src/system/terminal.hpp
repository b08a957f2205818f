// The terminal of standard error: its size, and what is written to it at once, even from a signal
// handler.
#pragma once

#include <cstddef>

// The terminal that standard error writes to, and its size in characters: not a terminal (nor, on
// Windows, a console that takes no terminal sequences) has none; a terminal that reports no size
// (a serial console, a pseudo-terminal that nothing has sized yet) has 0 rows and 0 columns.
struct terminal_size {
    bool terminal = false;
    int rows = 0;
    int columns = 0;
};
terminal_size error_terminal_size();

// Writes the text to standard error at once, unbuffered; safe in a signal handler.
void write_error_now(const char* text, std::size_t size);
