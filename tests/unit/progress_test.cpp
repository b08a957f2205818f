// The progress line's text for the figures a run knows: with or without the source's size and
// its number of chunks, before and after a rate can be told.
#include "world/progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

TEST(progress_line, tells_what_is_known)
{
    constexpr std::uint64_t mib = std::uint64_t{1024} * 1024;
    const std::vector<std::pair<progress_figures, std::string>> cases = {
        {{1, 0, 0, 10 * mib, 0}, "morceau 1 | 0 %"},
        {{1, 4, 5 * mib, 10 * mib, 0.9}, "morceau 1/4 | 50 %"},
        {{2, 3, 5 * mib, 10 * mib, 2}, "morceau 2/3 | 50 % | 2.5 Mio/s | reste 0:02"},
        {{2, 0, 5 * mib, 10 * mib, 2}, "morceau 2 | 50 % | 2.5 Mio/s | reste 0:02"},
        {{7, 0, 3 * mib / 2, 0, 1}, "morceau 7 | 1.5 Mio lus | 1.5 Mio/s"},
        {{3, 3, 10 * mib, 10 * mib, 4}, "morceau 3/3 | 100 % | 2.5 Mio/s | reste 0:00"},
        {{1, 1, mib, 1000 * mib, 1}, "morceau 1/1 | 0 % | 1.0 Mio/s | reste 16:39"},
        {{1, 1, mib, 4000 * mib, 1}, "morceau 1/1 | 0 % | 1.0 Mio/s | reste 1:06:39"},
        // A position past the size (a file that grew) stays at 100 % with no time left.
        {{9, 0, 12 * mib, 10 * mib, 4}, "morceau 9 | 100 % | 3.0 Mio/s | reste 0:00"},
        // A gang run tells how many boards are still in it.
        {{2, 3, 5 * mib, 10 * mib, 0.5, 8}, "morceau 2/3 | 8 cartes | 50 %"},
        {{4, 0, 5 * mib, 0, 2, 1}, "morceau 4 | 1 carte | 5.0 Mio lus | 2.5 Mio/s"},
        // The check of the whole image, before the first chunk, tells the share it read.
        {{0, 0, 5 * mib, 10 * mib, 0.5}, "verification | 50 %"},
        {{0, 0, 5 * mib, 10 * mib, 2}, "verification | 50 % | 2.5 Mio/s | reste 0:02"},
    };
    for (const auto& [figures, line] : cases)
        EXPECT_EQ(progress_line(figures), line);
}

TEST(progress_display, draws_nothing_unless_wanted)
{
    progress_display display = start_progress(false, 100, 1);
    EXPECT_FALSE(display.shown);
    show_progress(display, 1, 50, 0, true);
    end_progress(display);
    EXPECT_FALSE(display.shown);
}

} // namespace
