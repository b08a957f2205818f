// What must hold once a simulated station ended: each board taken ended once, by its line and its
// row, as its copies say; the Total and the status add them up; the boards that ought to be taken
// were, and those that ought to be programmed were.
#include "station_oracle.hpp"

#include "run/destination.hpp"
#include "run/station.hpp"
#include "station_world.hpp"

#include <algorithm>
#include <cstdio>

namespace
{

constexpr std::chrono::milliseconds fair_look{400}; // as the world counts it (station_world.cpp)

std::string board_name(std::uint64_t number)
{
    return "board " + std::to_string(number);
}

// True when the chunks 1 to `last` were each copied, by the bits of `copied`.
bool copied_up_to(std::uint64_t copied, std::uint64_t last)
{
    const std::uint64_t wanted = last >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << last) - 1;
    return (copied & wanted) == wanted;
}

// The board's end as its copies and its board say: ok only after every chunk, a failure at M
// after chunks 1 to M - 1 and none beyond M; and ok where it suits the station and was left alone.
void check_end(const station_run_plan& plan, station_sim_world& world,
               const station_board_record& board)
{
    const std::string name = board_name(board.number);
    const visit_record& visit = world.sockets()[board.socket].visits[board.visit];
    const station_visit& drawn = plan.sockets[board.socket].visits[board.visit];
    if (board.ok) {
        if (!copied_up_to(board.copied, plan.chunks) || board.last_copied != plan.chunks)
            world.find(name + " is ok, and not every chunk was copied to it");
        // (a board that goes away after each file tells a refusal only once away: without
        // --wait it is not seen)
        const bool visible = plan.wait_seconds > 0 || !drawn.goes;
        if (visit.known && !board.unseen_swap && visible && visit.got < plan.chunks)
            world.find(name + " is ok, and its board took chunks 1 to " +
                       std::to_string(visit.got) + " only");
        return;
    }
    if (board.last_copied > board.failed_chunk)
        world.find(name + " failed at chunk " + std::to_string(board.failed_chunk) +
                   ", and got chunk " + std::to_string(board.last_copied));
    if (board.failed_chunk > 0 && !copied_up_to(board.copied, board.failed_chunk - 1))
        world.find(name + " failed at chunk " + std::to_string(board.failed_chunk) +
                   ", and not every chunk before it was copied to it");
    const bool stopped =
        world.stop_came() && (plan.stop == stop_kind::none ||
                              board.ended_at >= sim_time(std::chrono::hours(1)) + plan.stop_at);
    if (visit_suits_station(drawn, plan) && !stopped && !board.unseen_swap &&
        visit.files_before_run == 0)
        world.find(name + " suits the station and failed at chunk " +
                   std::to_string(board.failed_chunk));
}

// Each board taken has one end line and one row, which agree, and the end its copies tell.
void check_boards(const station_run_plan& plan, station_sim_world& world)
{
    for (const station_board_record& board : world.taken()) {
        const std::string name = board_name(board.number);
        if (board.end_lines != 1)
            world.find(name + " has " + std::to_string(board.end_lines) + " end lines");
        if (board.rows != 1)
            world.find(name + " has " + std::to_string(board.rows) + " rows");
        if (board.rows == 1 && board.row_ok != board.ok)
            world.find(name + "'s row says " + (board.row_ok ? "ok" : "failed") +
                       ", its end line the other");
        if (board.ended)
            check_end(plan, world, board);
    }
}

// A board plugged into a socket seen empty, with no run going on there, and left there long
// enough for a look before q or the signal, is taken.
void check_arrivals(const station_run_plan& plan, station_sim_world& world)
{
    sim_time end = world.quit_at();
    for (const typed_line& line : plan.lines) {
        if (line.text == "q" || line.text == "Q")
            end = std::min(end, sim_time(std::chrono::hours(1)) + line.at);
    }
    if (plan.stop != stop_kind::none)
        end = std::min(end, sim_time(std::chrono::hours(1)) + plan.stop_at);
    for (const socket_record& socket : world.sockets()) {
        for (const visit_record& visit : socket.visits) {
            if (!visit.came || !visit.due_to_be_taken || visit.run != 0)
                continue;
            const sim_time gone = visit.left ? visit.departed : world.now_is();
            if (gone - visit.arrived >= fair_look && visit.arrived + fair_look < end)
                world.find("the board plugged into " + socket.prefix + " at " +
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              visit.arrived - sim_time(std::chrono::hours(1)))
                                              .count()) +
                           " ms is never taken");
        }
    }
}

// The station's lines as a whole: a board whose identity is unknown told so, the interruption
// told once after a signal, and the Total last, adding up the end lines.
void check_lines(station_sim_world& world, int status)
{
    const std::vector<board_event>& events = world.events();
    std::uint64_t interrupted = 0;
    std::uint64_t totals = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const board_event& event = events[i];
        if (event.kind == event_kind::interrupted)
            ++interrupted;
        if (event.kind == event_kind::station_total)
            ++totals;
        if (event.kind != event_kind::board_arrived || event.number > world.taken().size() ||
            event.number == 0)
            continue;
        const station_board_record& board = world.taken()[event.number - 1];
        const bool told = i + 1 < events.size() &&
                          events[i + 1].kind == event_kind::identity_unknown &&
                          events[i + 1].prefix == event.prefix;
        const bool unknown = world.plan_serial(board.socket, board.visit).empty();
        if (unknown && !told && !world.forced())
            world.find(board_name(event.number) + "'s identity is unknown, and not told so");
    }
    if (interrupted != (world.stop_came() && !world.forced() ? 1U : 0U) && !world.forced())
        world.find("the interruption is told " + std::to_string(interrupted) + " times");
    const auto ok =
        static_cast<std::uint64_t>(std::ranges::count_if(world.taken(), &station_board_record::ok));
    const auto taken = static_cast<std::uint64_t>(world.taken().size());
    if (totals != 1 || events.empty() || events.back().kind != event_kind::station_total) {
        world.find("the Total is told " + std::to_string(totals) + " times, or not last");
    } else if (events.back().number != ok || events.back().count != taken) {
        world.find("the Total says " + std::to_string(events.back().number) + " of " +
                   std::to_string(events.back().count) + ", and " + std::to_string(ok) + " of " +
                   std::to_string(taken) + " ended ok");
    }
    if ((status == 0) != (ok == taken))
        world.find("the status is " + std::to_string(status) + ", and " + std::to_string(ok) +
                   " of " + std::to_string(taken) + " boards ended ok");
}

} // namespace

std::vector<std::string> simulate_station(const station_run_plan& plan, bool trace)
{
    station_sim_world world(plan, trace);
    if (trace) {
        std::printf("station run %llu of seed %llu: %s\n",
                    static_cast<unsigned long long>(plan.run),
                    static_cast<unsigned long long>(plan.seed), describe_station(plan).c_str());
        for (std::size_t s = 0; s < plan.sockets.size(); ++s) {
            const station_socket_plan& socket = plan.sockets[s];
            std::printf("%s%s%s\n", socket_prefix(s).c_str(),
                        socket.same_device ? " (one device for every board)" : "",
                        socket.bare_away ? " (bare folder when empty)" : " (no folder when empty)");
            for (const station_visit& visit : socket.visits)
                std::printf("  %s\n", describe_visit(visit).c_str());
        }
    }
    station_plan station;
    station.model.wait_seconds = plan.wait_seconds;
    station.model.retries = plan.retries;
    station.model.files.fail_files = {"FAIL.TXT"};
    for (std::size_t s = 0; s < plan.sockets.size(); ++s)
        station.sockets.push_back(
            destination_at(socket_prefix(s), prefix_names::folder_files, station.model.files));
    station.chunks = plan.chunks;
    station_sim_desk desk(world);
    const exit_status status = run_station(world, desk, station);
    check_boards(plan, world);
    check_arrivals(plan, world);
    check_lines(world, static_cast<int>(status));
    return world.findings();
}
