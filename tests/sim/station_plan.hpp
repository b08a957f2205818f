// What one simulated station run is made of, drawn from a seed: the station's options, its sockets
// and the boards plugged into each one after the other, the operator's lines and a stop signal.
#pragma once

#include "plan.hpp"

#include <cstdint>
#include <string>
#include <vector>

// When a board plugged into a socket is pulled out again.
enum class station_departure {
    after_end, // `leave_after` once the station told its end (never, if it is never taken)
    at_moment, // `leave_after` after it was plugged in, whatever the station is doing
    stays,     // never
};

// A board plugged into a socket once: the operator's hand and the board's own behaviour.
struct station_visit {
    std::string serial;             // its USB serial number; "": the system tells none
    bool plugged_back = false;      // the board of the socket's previous visit, plugged in again
    bool goes = false;              // goes away after each file, back with the file gone
    sim_ms copy_time{20};           // a copy to it
    sim_ms leave_delay{0};          // goes: from the file on it to leaving
    sim_ms away_time{0};            // goes: from leaving to back
    std::uint64_t refuse_chunk = 0; // the chunk it refuses (0: none)
    bool refuse_always = false;     // every time it gets it, not only the first
    sim_ms gap{0};                  // from the previous visit's leaving (first: from the start)
    station_departure departure = station_departure::after_end;
    sim_ms leave_after{0};
};

struct station_socket_plan {
    std::vector<station_visit> visits;
    bool same_device = false; // every board there has one device (a drive letter of a board model
                              // that shares its volume serial), not a new one at each mount
    bool bare_away = true;    // the mount point's folder stays while no board is there
};

struct typed_line {
    sim_ms at{0};
    std::string text;
};

struct station_run_plan {
    std::uint64_t seed = 0;
    std::uint64_t run = 0;
    std::uint64_t chunks = 1;
    unsigned wait_seconds = 0;
    unsigned retries = 0;
    std::vector<station_socket_plan> sockets;
    std::vector<typed_line> lines; // in the order typed
    stop_kind stop = stop_kind::none;
    sim_ms stop_at{0};
    std::uint64_t numbers = 0; // the desk takes this many boards, then has no number left (0: any)
};

station_run_plan draw_station_run(std::uint64_t seed, std::uint64_t run);

// The socket's prefix: /st/s1/, /st/s2/...
std::string socket_prefix(std::size_t socket);

// The station's options and sockets, and each visit, for the trace.
std::string describe_station(const station_run_plan& plan);
std::string describe_visit(const station_visit& visit);

// True when the visit's board ought to get the whole image once taken, left alone: no refusal a
// retry does not mend, an answer the options await, away long enough to be seen and back well
// within --wait.
bool visit_suits_station(const station_visit& visit, const station_run_plan& plan);
