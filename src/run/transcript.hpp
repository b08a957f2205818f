// The transcript of a run: the lines of standard output that the board loop's events make, in one
// place, outside the loop.
#pragma once

#include "run/board_world.hpp"

#include <cstdint>
#include <string>

// What a run that was stopped says, but during a copy, which tells that the copy failed.
inline constexpr char interrupted_message[] = "Transfert interrompu";

// The lines of standard output that the event makes, each with its line end; "" for the events
// that are no message (the wait). `gang`: the run is a gang run, whose messages
// name the board.
std::string transcript_lines(const board_event& event, bool gang);

// True for the events whose lines go to standard error: a station's own words to the operator.
bool told_on_standard_error(event_kind kind);

// A count of boards programmed, "K cartes sur M programmees", its words in the singular when K is
// 0 or 1 ("1 carte sur 3 programmee").
std::string boards_programmed(std::uint64_t programmed, std::uint64_t boards);
