// A station: every board programmed as it is plugged into one of the station's sockets, each at
// its own pace, until the operator says q (or a stop signal comes), as hexsend and the simulator
// both run it. Each board gets the image through the board loop, a board set of its own.
#pragma once

#include "run/board_world.hpp"
#include "run/boards.hpp"
#include "system/exit_status.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// How often the station looks at its sockets, at the most: between two looks it waits on the
// mounts' changes where the system tells them, so that an idle station costs next to nothing.
inline constexpr std::chrono::milliseconds socket_look_interval{250};

// What a station is given to run: its sockets (the destinations where boards show up, in their
// order; none with a label: every drive with the label is a board, its socket its USB port), the
// board set each board's run starts from (its --wait, --retry and files), and the chunks the image
// was cut into.
struct station_plan {
    std::vector<destination> sockets;
    std::string_view label;
    board_set model;
    std::uint64_t chunks = 0;
};

// What the station asks of the session around it, for each board it takes.
class station_desk
{
  public:
    station_desk() = default;
    station_desk(const station_desk&) = delete;
    station_desk& operator=(const station_desk&) = delete;
    station_desk(station_desk&&) = delete;
    station_desk& operator=(station_desk&&) = delete;
    virtual ~station_desk() = default;

    // Board `number` (from 1) is at `board`, not yet told: true when the station takes it (with
    // serial numbers, once its number is reserved); false, its message told, when no board can be
    // taken any more (the numbers ran out): the station ends as after q.
    virtual bool take_board(std::uint64_t number, const destination& board) = 0;

    // Board `number`'s run ended, `seconds` after it arrived (its standing tells how): its row.
    virtual void end_board(std::uint64_t number, const destination& board, double seconds) = 0;
};

// Runs the station until q is typed, the numbers run out or a stop signal comes, and every board
// taken has ended: status 0 when every board taken got the whole image (none taken too), 1
// otherwise.
exit_status run_station(board_world& world, station_desk& desk, const station_plan& plan);
