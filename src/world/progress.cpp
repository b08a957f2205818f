// Progress on the terminal. On a terminal the line lives on the screen's last row, outside the
// scrolling region that the transcript and the interpreter's own messages scroll in, so that it
// never breaks one of their lines. Elsewhere (--progress with standard error redirected, or a
// terminal that reports no size) it is redrawn in place with a carriage return.
#include "world/progress.hpp"

#include "system/stop_signal.hpp"
#include "system/terminal.hpp"
#include "system/text_format.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace
{

// What gives the screen back: the whole screen scrolls again, and its last row is cleared, the
// cursor left where it was.
constexpr char screen_back[] = "\0337\033[r\0338\0337\033[999;1H\033[2K\0338";

void write_error(const std::string& text)
{
    write_error_now(text.data(), text.size());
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
    write_error("\0337" + formatted("\033[%d;1H", display.rows) + "\033[2K" +
                line.substr(0, width) + "\0338");
}

} // namespace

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
    display.state = start_progress_state(size, chunks, progress_clock::now());
    const terminal_size terminal = error_terminal_size();
    if (terminal.rows >= 2 && terminal.columns >= 2) {
        display.rows = terminal.rows;
        display.columns = terminal.columns;
        std::fflush(stdout);
        // A new line first, so that the cursor's row stays on the screen once the last row is
        // set apart; then the scrolling region, above the last row.
        write_error("\n\0337" + formatted("\033[1;%dr", display.rows - 1) + "\0338\033[1A");
        set_last_words(std::string_view(screen_back, sizeof screen_back - 1));
    }
    return display;
}

void show_progress(progress_display& display, std::uint64_t chunk, std::uint64_t position,
                   std::uint64_t boards, bool last)
{
    const auto now = progress_clock::now();
    if (!display.shown || !progress_due(display.state, now, last))
        return;
    const std::string line = chunk_progress(display.state, now, chunk, position, boards, last);
    std::fflush(stdout);
    draw(display, line);
}

void show_check_progress(progress_display& display, std::uint64_t position)
{
    const auto now = progress_clock::now();
    if (!display.shown || !progress_due(display.state, now))
        return;
    std::fflush(stdout);
    draw(display, check_progress(display.state, now, position));
}

void show_waiting(progress_display& display, double waited, unsigned limit)
{
    if (!display.shown || !progress_due(display.state, progress_clock::now()))
        return;
    std::fflush(stdout);
    draw(display, waiting_progress(display.state, waited, limit));
}

void show_block(progress_display& display, const std::vector<std::string>& lines)
{
    if (!display.shown || display.rows == 0 || lines == display.block)
        return;
    // Never more rows than the screen has, one row left for the transcript.
    const auto most = static_cast<std::size_t>(display.rows - 1);
    const std::size_t count = std::max<std::size_t>(std::min(lines.size(), most), 1);
    const std::size_t before = std::max<std::size_t>(display.block.size(), 1);
    std::fflush(stdout);
    if (count > before) {
        // The transcript's cursor moves up with the rows set apart: new lines first, so that
        // nothing of the transcript goes under them.
        write_error(std::string(count - before, '\n') + formatted("\033[%zuA", count - before));
    }
    if (count != before) {
        write_error("\0337" + formatted("\033[1;%dr", display.rows - static_cast<int>(count)) +
                    "\0338");
        // The rows no longer set apart are cleared.
        for (std::size_t row = before; row > count; --row)
            write_error("\0337" +
                        formatted("\033[%d;1H", display.rows - static_cast<int>(row) + 1) +
                        "\033[2K\0338");
    }
    const auto width = static_cast<std::size_t>(std::max(display.columns - 1, 0));
    std::string drawn = "\0337";
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& line = i < lines.size() ? lines[i] : std::string();
        drawn += formatted("\033[%d;1H", display.rows - static_cast<int>(count - i) + 1) +
                 "\033[2K" + line.substr(0, width);
    }
    write_error(drawn + "\0338");
    display.block = lines;
    display.block.resize(count);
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
        // Every row set apart for a station's lines is cleared.
        for (std::size_t row = display.block.size(); row > 1; --row)
            write_error("\0337" +
                        formatted("\033[%d;1H", display.rows - static_cast<int>(row) + 1) +
                        "\033[2K\0338");
        write_error(std::string(screen_back, sizeof screen_back - 1));
    }
    display.shown = false;
}
