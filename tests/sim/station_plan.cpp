// Draws a station run: its options, its sockets, the boards the operator plugs into each one and
// pulls out again (swapped during an image at times, with or without an identity), q and a signal.
#include "station_plan.hpp"

#include "random.hpp"

namespace
{

// Both bounds can be drawn.
sim_ms drawn_ms(random_source& r, std::uint64_t low, std::uint64_t high)
{
    return sim_ms(static_cast<sim_ms::rep>(between(r, low, high)));
}

// How long the board takes for the whole image at the most, by its own timings.
sim_ms image_time(const station_visit& visit, std::uint64_t chunks)
{
    // The 60 ms are added to each chunk. With a copy of 80 ms, a delay of 30 and an absence of
    // 500, a step is 670 ms, so 5 chunks give 3350 ms.
    const sim_ms step = visit.copy_time +
                        (visit.goes ? visit.leave_delay + visit.away_time : sim_ms(0)) + sim_ms(60);
    return step * static_cast<sim_ms::rep>(chunks);
}

// Reads the plan's chunks, wait_seconds and retries context as drawn so far, so the chunk count
// and the wait must be set before the first visit is drawn. `serials` is one counter for the whole
// run, which keeps new serials distinct across sockets.
station_visit draw_visit(random_source& r, const station_run_plan& plan, std::size_t socket,
                         const station_visit* previous, std::uint64_t& serials)
{
    station_visit visit;
    // The first visit of a socket has no board to repeat and takes no draw here. A repeated board
    // may have an empty serial, and is then plugged back without an identity.
    if (previous != nullptr && chance(r, 12)) { // the same board again
        visit.serial = previous->serial;
        visit.plugged_back = true;
    } else if (chance(r, 70)) {
        visit.serial = "SN" + std::to_string(++serials);
    } else if (chance(r, 20) && socket > 0 && !plan.sockets.front().visits.empty()) {
        // Sockets are drawn in order, so the first one already has its visits here. Its first
        // serial may itself be empty.
        visit.serial = plan.sockets.front().visits.front().serial; // boards of one model share it
    }
    visit.goes = plan.wait_seconds > 0 ? chance(r, 90) : chance(r, 10);
    visit.copy_time = chance(r, 10) ? drawn_ms(r, 200, 1500) : drawn_ms(r, 5, 80);
    visit.leave_delay = drawn_ms(r, 0, 30);
    visit.away_time = chance(r, 10) ? drawn_ms(r, 20, 90) : drawn_ms(r, 100, 500);
    if (chance(r, 15)) {
        // Drawn from 1, since 0 means that the board refuses nothing.
        visit.refuse_chunk = between(r, 1, plan.chunks);
        visit.refuse_always = chance(r, 30);
    }
    visit.gap = previous == nullptr ? drawn_ms(r, 0, 3000)
                : chance(r, 25)     ? drawn_ms(r, 0, 300) // swapped at once
                                    : drawn_ms(r, 100, 3000);
    // Of 100 values, 55 pull the board after its end, 30 at a moment counted from its arrival, and
    // 15 leave it in.
    const std::uint64_t kind = between(r, 0, 99);
    if (kind < 55) {
        visit.departure = station_departure::after_end;
        visit.leave_after = drawn_ms(r, 20, 2000);
    } else if (kind < 85) {
        visit.departure = station_departure::at_moment;
        // The range reaches 500 ms past the longest image time, so the pull can fall during the
        // image or after it.
        visit.leave_after = drawn_ms(
            r, 0, static_cast<std::uint64_t>(image_time(visit, plan.chunks).count()) + 500);
    } else {
        visit.departure = station_departure::stays;
    }
    return visit;
}

} // namespace

// Sockets count from 0 and their names from 1: socket 0 is "/st/s1/".
std::string socket_prefix(std::size_t socket)
{
    return "/st/s" + std::to_string(socket + 1) + "/";
}

station_run_plan draw_station_run(std::uint64_t seed, std::uint64_t run)
{
    // All draws of the run come from this one source in a fixed order, so adding, dropping or
    // moving a draw changes what later ones give for the same seed.
    random_source r = seeded(seed ^ 0x57a7105757a71057ULL, run);
    station_run_plan plan;
    plan.seed = seed;
    plan.run = run;
    plan.chunks = between(r, 1, 5);
    const unsigned waits[] = {1, 2, 3, 5};
    plan.wait_seconds = chance(r, 50) ? waits[between(r, 0, 3)] : 0;
    plan.retries = chance(r, 35) ? static_cast<unsigned>(between(r, 1, 2)) : 0;
    std::uint64_t serials = 0;
    // Sized once before the loop, so the reference to a socket stays valid while its visits are
    // added.
    plan.sockets.resize(between(r, 2, 4));
    for (std::size_t s = 0; s < plan.sockets.size(); ++s) {
        station_socket_plan& socket = plan.sockets[s];
        socket.same_device = chance(r, 30);
        socket.bare_away = chance(r, 60);
        const std::uint64_t visits = between(r, 1, 4);
        for (std::uint64_t v = 0; v < visits; ++v) {
            // Taken anew each time round, because push_back may move the visits. The new visit is
            // complete before the vector grows.
            const station_visit* previous = v == 0 ? nullptr : &socket.visits.back();
            socket.visits.push_back(draw_visit(r, plan, s, previous, serials));
        }
    }
    if (chance(r, 15)) {
        plan.stop = chance(r, 50) ? stop_kind::ctrl_c : stop_kind::sigterm;
        plan.stop_at = drawn_ms(r, 0, 15000);
    }
    // Drawn even when no q is typed, as the stray line before it and the "quit" after it are
    // placed by it. The lines are thus added in order of time.
    const sim_ms q_at = drawn_ms(r, 500, 20000);
    if (chance(r, 20))
        plan.lines.push_back(
            {drawn_ms(r, 0, static_cast<std::uint64_t>(q_at.count())), chance(r, 50) ? "x" : ""});
    // A run without a signal always gets its q; with one, q is left out at times and the signal
    // alone has to end the run.
    if (plan.stop == stop_kind::none || chance(r, 60))
        plan.lines.push_back({q_at, chance(r, 20) ? "Q" : "q"});
    if (chance(r, 10))
        plan.lines.push_back({q_at + drawn_ms(r, 0, 2000), "quit"});
    if (chance(r, 8))
        plan.numbers = between(r, 1, 4);
    return plan;
}

// The oracle reports a board that suits the station and still failed, so this must be true only
// where nothing drawn for the board can spoil its image.
bool visit_suits_station(const station_visit& visit, const station_run_plan& plan)
{
    // A board that refuses once still suits when there is at least one retry.
    if (visit.refuse_chunk != 0 && (visit.refuse_always || plan.retries == 0))
        return false;
    if (visit.departure == station_departure::at_moment)
        return false;
    if (plan.wait_seconds == 0)
        return !visit.goes;
    // With a wait of 1 s, a delay of 30 ms and an absence of 470 just fit (30 + 470 + 500 = 1000),
    // and an absence of 471 does not.
    return visit.goes && visit.away_time >= sim_ms(100) &&
           visit.leave_delay + visit.away_time + sim_ms(500) <=
               sim_ms(1000 * static_cast<sim_ms::rep>(plan.wait_seconds));
}

std::string describe_visit(const station_visit& visit)
{
    std::string text = visit.serial.empty() ? "no serial" : "serial " + visit.serial;
    if (visit.plugged_back)
        text += ", plugged back";
    text += visit.goes
                ? ", goes away after each file (" + std::to_string(visit.leave_delay.count()) +
                      " ms, away " + std::to_string(visit.away_time.count()) + " ms)"
                : ", keeps the file";
    text += ", copy " + std::to_string(visit.copy_time.count()) + " ms";
    if (visit.refuse_chunk != 0)
        text += std::string(visit.refuse_always ? ", refuses chunk " : ", refuses once chunk ") +
                std::to_string(visit.refuse_chunk);
    text += ", plugged " + std::to_string(visit.gap.count()) + " ms after the last left";
    switch (visit.departure) {
    case station_departure::after_end:
        text += ", pulled " + std::to_string(visit.leave_after.count()) + " ms after its end";
        break;
    case station_departure::at_moment:
        text += ", pulled " + std::to_string(visit.leave_after.count()) + " ms after it came";
        break;
    case station_departure::stays:
        text += ", left in";
        break;
    }
    return text;
}

// Written like a command line, with the typed lines and the signal after semicolons, as in:
// hexsend --station --wait 2 --fail-file FAIL.TXT image (3 chunks) /st/s1/ /st/s2/; "q" at 900 ms.
std::string describe_station(const station_run_plan& plan)
{
    std::string text = "hexsend --station";
    if (plan.wait_seconds > 0)
        text += " --wait " + std::to_string(plan.wait_seconds);
    text += " --fail-file FAIL.TXT";
    if (plan.retries > 0)
        text += " --retry " + std::to_string(plan.retries);
    text += " image (" + std::to_string(plan.chunks) + " chunks)";
    for (std::size_t s = 0; s < plan.sockets.size(); ++s) {
        text += ' ';
        text += socket_prefix(s);
    }
    for (const typed_line& line : plan.lines)
        text += "; \"" + line.text + "\" at " + std::to_string(line.at.count()) + " ms";
    if (plan.stop != stop_kind::none)
        text += std::string(plan.stop == stop_kind::ctrl_c ? "; Ctrl-C" : "; SIGTERM") + " at " +
                std::to_string(plan.stop_at.count()) + " ms";
    if (plan.numbers > 0)
        text += "; numbers for " + std::to_string(plan.numbers) + " boards";
    return text;
}
