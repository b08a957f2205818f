// Running the command lines of a step: each line's status, the signals they start with, the lines
// run at once and reaped as they end, and cmd's copy told to overwrite.
#include "commands.hpp"
#include "system/files.hpp"
#include "system/processes.hpp"
#include "work_dir.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace
{

command_status run_command(const std::string& line)
{
    return run_commands({line}).front();
}

#ifndef _WIN32
TEST(run_command, tells_success_failure_and_interruption)
{
    EXPECT_EQ(run_command("true"), command_status::success);
    EXPECT_EQ(run_command("exit 1"), command_status::failure);
    EXPECT_EQ(run_command("kill -TERM $$"), command_status::failure);
    EXPECT_EQ(run_command("kill -INT $$"), command_status::interrupted);
    EXPECT_EQ(run_command("kill -QUIT $$"), command_status::interrupted);
}

// A command line starts with no signal blocked, whatever hexsend blocks.
TEST(run_command, starts_with_no_signal_blocked)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, nullptr), 0);
    EXPECT_EQ(run_command("[ \"$(sed -n 's/^SigBlk:\t//p' /proc/$$/status)\" = 0000000000000000 ]"),
              command_status::success);
    ASSERT_EQ(sigprocmask(SIG_UNBLOCK, &blocked, nullptr), 0);
}

// A wait with a bound comes back when it is over, the command still running, and the command is
// reaped once it has ended.
TEST(wait_for_processes, waits_no_longer_than_its_bound)
{
    const std::vector<process> running = {start_process("sleep 0.3")};
    EXPECT_TRUE(wait_for_processes(running, std::chrono::milliseconds(20)).empty());
    std::vector<ended_process> ended;
    while (ended.empty())
        ended = wait_for_processes(running, std::chrono::milliseconds(-1));
    ASSERT_EQ(ended.size(), 1U);
    EXPECT_EQ(ended.front().index, 0U);
    EXPECT_EQ(ended.front().status, command_status::success);
}

// A wait watching descriptors: one watched for being readable ends it at once when it is (standard
// input holding a line), one watched for its exceptional condition alone does not, however
// readable it is (the mount table always polls readable, as a regular file does): the wait lasts
// its bound.
TEST(wait_for_processes_or, ends_on_what_is_readable_or_on_a_change_alone)
{
    using std::chrono::steady_clock;
    std::array<int, 2> typed = {-1, -1};
    ASSERT_EQ(pipe(typed.data()), 0);
    ASSERT_EQ(write(typed[1], "q\n", 2), 2);
    std::FILE* const always_readable = std::tmpfile();
    ASSERT_NE(always_readable, nullptr);
    const std::vector<int> changed = {fileno(always_readable)};
    auto start = steady_clock::now();
    wait_for_processes_or({}, std::chrono::seconds(10), {typed[0]}, changed);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
    start = steady_clock::now();
    wait_for_processes_or({}, std::chrono::milliseconds(100), {}, changed);
    EXPECT_GE(steady_clock::now() - start, std::chrono::milliseconds(100));
    std::fclose(always_readable);
    close(typed[0]);
    close(typed[1]);
}

using run_commands_at_once = in_work_dir;

// The commands of one step run together: each waits until all have started, so that they could
// only all end if they run at the same time; each one's status is its own.
TEST_F(run_commands_at_once, runs_them_together_and_tells_each_status)
{
    const std::vector<std::string> lines = {
        "touch a; while [ ! -e b ] || [ ! -e c ]; do sleep 0.01; done",
        "touch b; while [ ! -e a ] || [ ! -e c ]; do sleep 0.01; done; exit 4",
        "touch c; while [ ! -e a ] || [ ! -e b ]; do sleep 0.01; done; kill -INT $$",
    };
    EXPECT_EQ(run_commands(lines),
              (std::vector<command_status>{command_status::success, command_status::failure,
                                           command_status::interrupted}));
    EXPECT_TRUE(run_commands({}).empty());
}
#else
// A cmd ended by Ctrl-C exits with STATUS_CONTROL_C_EXIT (0xC000013A).
TEST(run_command, tells_success_failure_and_interruption)
{
    EXPECT_EQ(run_command("exit 0"), command_status::success);
    EXPECT_EQ(run_command("exit 1"), command_status::failure);
    EXPECT_EQ(run_command("exit -1073741510"), command_status::interrupted);
    EXPECT_EQ(run_command("exit -1073741511"), command_status::failure);
}

// With COPYCMD=/-Y in the user's environment, copy would ask before it overwrites a file.
TEST(run_command, runs_cmd_with_copy_set_to_overwrite_without_asking)
{
    _putenv("COPYCMD=/-Y");
    EXPECT_EQ(run_command("if \"%COPYCMD%\"==\"/Y\" (exit 0) else (exit 1)"),
              command_status::success);
}

using run_commands_at_once = in_work_dir;

// More commands than one wait on Windows can take (64), each with its own status.
TEST_F(run_commands_at_once, runs_more_than_64_and_tells_each_status)
{
    std::vector<std::string> lines;
    std::vector<command_status> expected;
    for (int i = 0; i < 70; ++i) {
        lines.push_back("exit " + std::to_string(i % 3 == 0 ? 1 : 0));
        expected.push_back(i % 3 == 0 ? command_status::failure : command_status::success);
    }
    EXPECT_EQ(run_commands(lines), expected);
}
#endif

using open_file_state = in_work_dir;

// Whether src.hex, opened, still holds what it held once `change` was made a moment later (the
// file systems' clock may tick only every few milliseconds).
bool holds_the_same_after(void (*change)())
{
    std::ofstream("src.hex", std::ios::binary) << std::string(1000, 'a');
    std::FILE* const file = open_source_file("src.hex");
    file_state opened;
    file_state now;
    if (file == nullptr || !state_of(file, opened))
        return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    change();
    const bool same = state_of(file, now) && holds_the_same(opened, now);
    std::fclose(file);
    return same;
}

// The state of an open file tells a write in place, a file cut or made longer and a change of its
// times; a file renamed over its name (its link gone) changes nothing it holds.
TEST_F(open_file_state, tells_what_changes_what_the_file_holds)
{
    EXPECT_TRUE(holds_the_same_after([] {}));
    EXPECT_FALSE(holds_the_same_after(
        [] { std::fstream("src.hex", std::ios::in | std::ios::out | std::ios::binary) << "b"; }));
    EXPECT_FALSE(holds_the_same_after([] { std::filesystem::resize_file("src.hex", 10); }));
    EXPECT_FALSE(holds_the_same_after(
        [] { std::ofstream("src.hex", std::ios::app | std::ios::binary) << "b"; }));
    EXPECT_FALSE(holds_the_same_after([] {
        std::filesystem::last_write_time("src.hex", std::filesystem::file_time_type::clock::now() -
                                                        std::chrono::hours(1));
    }));
#ifndef _WIN32
    EXPECT_TRUE(holds_the_same_after([] {
        std::ofstream("new.hex", std::ios::binary) << std::string(1000, 'b');
        std::filesystem::rename("new.hex", "src.hex");
    }));
#endif
}

// Names as the file system compares them: on Windows with case ignored, as CompareStringOrdinal
// folds it (one letter for one, no more); on POSIX systems byte for byte. On Windows a name must
// be UTF-8 to be given to the system.
TEST(names, are_compared_as_the_file_system_compares_them)
{
#ifdef _WIN32
    const bool folded = true;
    const bool utf8_only = true;
#else
    const bool folded = false;
    const bool utf8_only = false;
#endif
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"X:\\fic1.hex", "X:\\fic1.hex", true},
        {"X:\\FIC1.HEX", "x:\\fic1.hex", folded},
        {"X:\\Ω\\", "X:\\ω\\", folded},
        {"Дата", "дАТА", folded},
        {"Ä", "ä", folded},
        {"Ω", "O", false},
        {"ß", "SS", false},
        {"é", "e\xcc\x81", false},
        {"🔌", "🔌", true},
        {"a", "a ", false},
    };
    for (const auto& [a, b, same] : cases)
        EXPECT_EQ(same_name(a, b), same) << a << " and " << b;
    for (const std::string name : {"X:\\Ω\\", "Дата", "🔌", ""})
        EXPECT_TRUE(can_be_name(name)) << name;
    for (const std::string name : {"\xed\xa0\x80", "a\xff", "\xc3"})
        EXPECT_EQ(can_be_name(name), !utf8_only) << name;
}

} // namespace
