// Progress on the terminal. On a terminal the line lives on the screen's last row, outside the
// scrolling region that the transcript and the interpreter's own messages scroll in, so that it
// never breaks one of their lines. Elsewhere (--progress with standard error redirected, or a
// terminal that reports no size) it is redrawn in place with a carriage return.
#include "world/progress.hpp"

#include "system/stop_signal.hpp"
#include "system/terminal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace
{

constexpr auto redraw_interval = std::chrono::milliseconds(250);
constexpr double mebibyte = 1024.0 * 1024.0;

// What gives the screen back: the whole screen scrolls again, and its last row is cleared, the
// cursor left where it was.
constexpr char screen_back[] = "\0337\033[r\0338\0337\033[999;1H\033[2K\0338";

void write_error(const std::string& text)
{
    write_error_now(text.data(), text.size());
}

std::string format(const char* pattern, auto... values)
{
    char text[64];
    const int size = std::snprintf(text, sizeof text, pattern, values...);
    return size > 0 ? std::string(text, std::min(static_cast<std::size_t>(size), sizeof text - 1))
                    : std::string();
}

// "1:05", or "1:02:05" from an hour on.
std::string duration(double seconds)
{
    const auto total = static_cast<unsigned long long>(std::llround(seconds));
    if (total >= 3600)
        return format("%llu:%02llu:%02llu", total / 3600, total / 60 % 60, total % 60);
    return format("%llu:%02llu", total / 60, total % 60);
}

void draw(progress_display& display, const std::string& line)
{
    if (display.rows == 0) {
        write_error("\r" + line + "\033[K");
        display.on_line = true;
        return;
    }
    // A line as wide as the screen would wrap, and scroll the screen.
    const auto width = static_cast<std::size_t>(std::max(display.columns - 1, 0));
    write_error("\0337" + format("\033[%d;1H", display.rows) + "\033[2K" + line.substr(0, width) +
                "\0338");
}

// The line is redrawn at most every redraw_interval.
bool drawn_recently(const progress_display& display, std::chrono::steady_clock::time_point now)
{
    return display.drawn != std::chrono::steady_clock::time_point() &&
           now - display.drawn < redraw_interval;
}

} // namespace

std::string progress_line(const progress_figures& figures)
{
    // A file that grew as it was read is read whole once its size is reached.
    const std::uint64_t read = figures.size > 0 ? std::min(figures.position, figures.size) : 0;
    std::string line = figures.chunk == 0
                           ? std::string("verification")
                           : format("morceau %llu", static_cast<unsigned long long>(figures.chunk));
    if (figures.chunk > 0 && figures.chunks > 0)
        line += format("/%llu", static_cast<unsigned long long>(figures.chunks));
    if (figures.boards > 0)
        line += format(" | %llu %s", static_cast<unsigned long long>(figures.boards),
                       figures.boards == 1 ? "carte" : "cartes");
    if (figures.size > 0)
        line += format(" | %llu %%", static_cast<unsigned long long>(read * 100 / figures.size));
    else
        line += format(" | %.1f Mio lus", static_cast<double>(figures.position) / mebibyte);
    // Within the first second, a rate would tell more of the start than of the run.
    if (figures.seconds < 1 || figures.position == 0)
        return line;
    const double rate = static_cast<double>(figures.position) / figures.seconds;
    line += format(" | %.1f Mio/s", rate / mebibyte);
    if (figures.size > 0)
        line += " | reste " + duration(static_cast<double>(figures.size - read) / rate);
    return line;
}

bool progress_by_default()
{
    return error_terminal_size().terminal;
}

progress_display start_progress(bool wanted, std::uint64_t size, std::uint64_t chunks)
{
    progress_display display;
    if (!wanted)
        return display;
    display.shown = true;
    display.size = size;
    display.chunks = chunks;
    display.start = std::chrono::steady_clock::now();
    const terminal_size terminal = error_terminal_size();
    if (terminal.rows >= 2 && terminal.columns >= 2) {
        display.rows = terminal.rows;
        display.columns = terminal.columns;
        std::fflush(stdout);
        // A new line first, so that the cursor's row stays on the screen once the last row is
        // set apart; then the scrolling region, above the last row.
        write_error("\n\0337" + format("\033[1;%dr", display.rows - 1) + "\0338\033[1A");
        set_last_words(std::string_view(screen_back, sizeof screen_back - 1));
    }
    return display;
}

void show_progress(progress_display& display, std::uint64_t chunk, std::uint64_t position,
                   std::uint64_t boards, bool last)
{
    if (!display.shown)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (!last && drawn_recently(display, now))
        return;
    display.drawn = now;
    const std::chrono::duration<double> elapsed = now - display.start;
    // What follows the end record (its line end, blank lines, records never sent) is done with too.
    const std::uint64_t read = last ? std::max(position, display.size) : position;
    display.line =
        progress_line({chunk, display.chunks, read, display.size, elapsed.count(), boards});
    std::fflush(stdout);
    draw(display, display.line);
}

void show_check_progress(progress_display& display, std::uint64_t position)
{
    if (!display.shown)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_recently(display, now))
        return;
    display.drawn = now;
    const std::chrono::duration<double> elapsed = now - display.start;
    std::fflush(stdout);
    draw(display, progress_line({0, 0, position, display.size, elapsed.count(), 0}));
}

void show_waiting(progress_display& display, double waited, unsigned limit)
{
    if (!display.shown)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_recently(display, now))
        return;
    display.drawn = now;
    const std::string waiting =
        format("attente de la carte %llu s / %u s", static_cast<unsigned long long>(waited), limit);
    std::fflush(stdout);
    draw(display, display.line.empty() ? waiting : display.line + " | " + waiting);
}

void end_progress_line(progress_display& display)
{
    if (!display.shown || !display.on_line)
        return;
    write_error("\n");
    display.on_line = false;
}

void end_progress(progress_display& display)
{
    if (!display.shown)
        return;
    std::fflush(stdout);
    if (display.rows == 0) {
        write_error("\r\033[K");
    } else {
        set_last_words("");
        write_error(std::string(screen_back, sizeof screen_back - 1));
    }
    display.shown = false;
}
