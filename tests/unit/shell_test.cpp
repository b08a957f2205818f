// The command lines of both interpreters over a table of destination prefixes, and which prefixes
// each of them refuses.
#include "shell.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace
{

// What /bin/sh is asked to run after a command, to write the destination back to the device.
std::string sync_after(const std::string& quoted_folder)
{
#ifdef __linux__
    return " && sync -f -- " + quoted_folder;
#else
    (void)quoted_folder;
    return " && sync";
#endif
}

struct line_case {
    std::string prefix;
    std::string quoted; // the prefix as an operand
    std::string send;   // the send line
    std::string remove; // the remove line, for the staged copy prefix + "fic1.hex"
};

const std::vector<line_case> posix_cases = {
    {"dev/", "dev/", "cp -- fic1.hex dev/" + sync_after("dev/"),
     "rm -f -- dev/fic1.hex" + sync_after("dev/")},
    {"/media/usb/", "/media/usb/", "cp -- fic1.hex /media/usb/" + sync_after("/media/usb/"),
     "rm -f -- /media/usb/fic1.hex" + sync_after("/media/usb/")},
    {"my dev/", "'my dev/'", "cp -- fic1.hex 'my dev/'" + sync_after("'my dev/'"),
     "rm -f -- 'my dev/fic1.hex'" + sync_after("'my dev/'")},
    {"it's/", "'it'\\''s/'", "cp -- fic1.hex 'it'\\''s/'" + sync_after("'it'\\''s/'"),
     "rm -f -- 'it'\\''s/fic1.hex'" + sync_after("'it'\\''s/'")},
    {"$(x)/", "'$(x)/'", "cp -- fic1.hex '$(x)/'" + sync_after("'$(x)/'"),
     "rm -f -- '$(x)/fic1.hex'" + sync_after("'$(x)/'")},
    {"-x/", "-x/", "cp -- fic1.hex -x/" + sync_after("-x/"),
     "rm -f -- -x/fic1.hex" + sync_after("-x/")},
    {"/mnt/a;b/load", "'/mnt/a;b/load'",
     "cp -- fic1.hex '/mnt/a;b/load'" + sync_after("'/mnt/a;b/load'"),
     "rm -f -- '/mnt/a;b/loadfic1.hex'" + sync_after("'/mnt/a;b/'")},
    {"load", "load", "cp -- fic1.hex load" + sync_after("load"),
     "rm -f -- loadfic1.hex" + sync_after(".")},
    {"E:\\", "'E:\\'", "cp -- fic1.hex 'E:\\'" + sync_after("'E:\\'"),
     "rm -f -- 'E:\\fic1.hex'" + sync_after(".")},
};

const std::vector<line_case> windows_cases = {
    {"E:\\", "E:\\", "copy fic1.hex E:\\", "del E:\\fic1.hex "},
    {"E:", "E:", "copy fic1.hex E:", "del E:fic1.hex "},
    {"D:\\load", "D:\\load", "copy fic1.hex D:\\load", "del D:\\loadfic1.hex "},
    {"\\\\server\\share\\", "\\\\server\\share\\", "copy fic1.hex \\\\server\\share\\",
     "del \\\\server\\share\\fic1.hex "},
    {"D:\\my folder\\", "\"D:\\my folder\\\"", "copy fic1.hex \"D:\\my folder\\\"",
     "del \"D:\\my folder\\fic1.hex\" "},
    {"D:\\R&D\\", "\"D:\\R&D\\\"", "copy fic1.hex \"D:\\R&D\\\"", "del \"D:\\R&D\\fic1.hex\" "},
    {"E:\\(1)^[2]{3}=;'+,`~\\", "\"E:\\(1)^[2]{3}=;'+,`~\\\"",
     "copy fic1.hex \"E:\\(1)^[2]{3}=;'+,`~\\\"", "del \"E:\\(1)^[2]{3}=;'+,`~\\fic1.hex\" "},
};

void expect_lines(const line_case& c, shell_kind shell)
{
    EXPECT_TRUE(prefix_allowed(c.prefix, shell)) << c.prefix;
    EXPECT_EQ(quote_operand(c.prefix, shell), c.quoted);
    EXPECT_EQ(send_command(c.prefix, shell), c.send);
    EXPECT_EQ(remove_command(c.prefix + "fic1.hex", shell), c.remove);
}

TEST(posix_lines, quote_the_operands_and_sync_the_destination)
{
    for (const line_case& c : posix_cases)
        expect_lines(c, shell_kind::posix);
}

TEST(windows_lines, keep_ordinary_prefixes_and_quote_the_others)
{
    for (const line_case& c : windows_cases)
        expect_lines(c, shell_kind::windows);
}

TEST(prefixes, the_empty_prefix_is_refused_everywhere)
{
    EXPECT_FALSE(prefix_allowed("", shell_kind::posix));
    EXPECT_FALSE(prefix_allowed("", shell_kind::windows));
}

TEST(prefixes, posix_takes_any_other_prefix)
{
    for (const std::string prefix : {"a\nb/", "%PATH%/", "x\"y", "*?/", "a|b>c<d", "\x01\x7f\xff"})
        EXPECT_TRUE(prefix_allowed(prefix, shell_kind::posix)) << prefix;
}

TEST(prefixes, windows_refuses_what_no_quoting_makes_safe)
{
    for (const std::string prefix :
         {"D:\\100%\\", "D:\\%PATH%\\", "D:\\a!b!\\", "D:\\\"x\"\\", "D:\\*\\", "D:\\?\\",
          "D:\\a<b\\", "D:\\a>b\\", "D:\\a|b\\", "E:/dir/", "/Y", "D:\\a\tb\\", "D:\\a\nb\\",
          "D:\\a\rb\\", "D:\\\x1b\\", "D:\\\x7f\\"})
        EXPECT_FALSE(prefix_allowed(prefix, shell_kind::windows)) << prefix;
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

// While a command runs, Ctrl-C is left to the command; afterwards it stops hexsend again.
TEST(run_command, gives_ctrl_c_back_once_the_command_has_ended)
{
    for (const char* line : {"true", "exit 3", "kill -INT $$"}) {
        run_command(line);
        for (const int signal : {SIGINT, SIGQUIT}) {
            struct sigaction now = {};
            ASSERT_EQ(sigaction(signal, nullptr, &now), 0);
            EXPECT_EQ(now.sa_handler, SIG_DFL) << line << ", signal " << signal;
        }
    }
}
#else
TEST(run_command, tells_success_and_failure)
{
    EXPECT_EQ(run_command("exit 0"), command_status::success);
    EXPECT_EQ(run_command("exit 1"), command_status::failure);
}
#endif

} // namespace
