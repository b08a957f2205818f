// The transcript of a run: the lines of standard output that the board loop's events make, in one
// place, outside the loop.
#pragma once

#include "board_world.hpp"

#include <string>

// What a run that was stopped says, but during a copy, which tells that the copy failed.
inline constexpr char interrupted_message[] = "Transfert interrompu";

// The lines of standard output that the event makes, each with its line end; "" for the events
// that are no message (a command line, the wait). `gang`: the run is a gang run, whose messages
// name the board.
std::string transcript_lines(const board_event& event, bool gang);
