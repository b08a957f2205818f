// The progress line's words and when it is due: figures turned into text, a quarter second
// apart at most.
#include "run/progress_line.hpp"

#include "system/text_format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace
{

constexpr auto redraw_interval = std::chrono::milliseconds(250);
constexpr double mebibyte = 1024.0 * 1024.0;

// "1:05", or "1:02:05" from an hour on.
std::string duration(double seconds)
{
    const auto total = static_cast<unsigned long long>(std::llround(seconds));
    if (total >= 3600)
        return formatted("%llu:%02llu:%02llu", total / 3600, total / 60 % 60, total % 60);
    return formatted("%llu:%02llu", total / 60, total % 60);
}

double seconds_since(const progress_state& state, progress_clock::time_point now)
{
    return std::chrono::duration<double>(now - state.start).count();
}

} // namespace

std::string progress_line(const progress_figures& figures)
{
    // A file that grew as it was read is read whole once its size is reached.
    const std::uint64_t read = figures.size > 0 ? std::min(figures.position, figures.size) : 0;
    std::string line =
        figures.chunk == 0
            ? std::string("verification")
            : formatted("morceau %llu", static_cast<unsigned long long>(figures.chunk));
    if (figures.chunk > 0 && figures.chunks > 0)
        line += formatted("/%llu", static_cast<unsigned long long>(figures.chunks));
    if (figures.boards > 0)
        line += formatted(" | %llu %s", static_cast<unsigned long long>(figures.boards),
                          figures.boards == 1 ? "carte" : "cartes");
    if (figures.size > 0)
        line += formatted(" | %llu %%", static_cast<unsigned long long>(read * 100 / figures.size));
    else
        line += formatted(" | %.1f Mio lus", static_cast<double>(figures.position) / mebibyte);
    // Within the first second, a rate would tell more of the start than of the run.
    if (figures.seconds < 1 || figures.position == 0)
        return line;
    const double rate = static_cast<double>(figures.position) / figures.seconds;
    line += formatted(" | %.1f Mio/s", rate / mebibyte);
    if (figures.size > 0)
        line += " | reste " + duration(static_cast<double>(figures.size - read) / rate);
    return line;
}

progress_state start_progress_state(std::uint64_t size, std::uint64_t chunks,
                                    progress_clock::time_point start)
{
    progress_state state;
    state.size = size;
    state.chunks = chunks;
    state.start = start;
    return state;
}

bool progress_due(progress_state& state, progress_clock::time_point now, bool last)
{
    if (!last && state.drawn != progress_clock::time_point() && now - state.drawn < redraw_interval)
        return false;
    state.drawn = now;
    return true;
}

std::string chunk_progress(progress_state& state, progress_clock::time_point now,
                           std::uint64_t chunk, std::uint64_t position, std::uint64_t boards,
                           bool last)
{
    // What follows the end record (its line end, blank lines, records never sent) is done with too.
    const std::uint64_t read = last ? std::max(position, state.size) : position;
    state.line =
        progress_line({chunk, state.chunks, read, state.size, seconds_since(state, now), boards});
    return state.line;
}

std::string check_progress(const progress_state& state, progress_clock::time_point now,
                           std::uint64_t position)
{
    return progress_line({0, 0, position, state.size, seconds_since(state, now), 0});
}

std::string waiting_progress(const progress_state& state, double waited, unsigned limit)
{
    const std::string waiting = formatted("attente de la carte %llu s / %u s",
                                          static_cast<unsigned long long>(waited), limit);
    return state.line.empty() ? waiting : state.line + " | " + waiting;
}
