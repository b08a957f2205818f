// The command lines of both interpreters over a table of destination prefixes, and which prefixes
// each of them refuses.
#include "system/shell.hpp"
#include "work_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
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
    // The character U+00FF is a blank to cmd (byte 0xFF is one in the OEM code page); names are
    // held in UTF-8.
    {"E:\\a\xc3\xbf\\", "\"E:\\a\xc3\xbf\\\"", "copy fic1.hex \"E:\\a\xc3\xbf\\\"",
     "del \"E:\\a\xc3\xbf\\fic1.hex\" "},
    // Any other character is a letter to cmd, whatever its code: Latin-1, Latin Extended, Greek,
    // Cyrillic, CJK, and one outside the BMP.
    {"E:\\Café\\", "E:\\Café\\", "copy fic1.hex E:\\Café\\", "del E:\\Café\\fic1.hex "},
    {"E:\\Łódź\\", "E:\\Łódź\\", "copy fic1.hex E:\\Łódź\\", "del E:\\Łódź\\fic1.hex "},
    {"X:\\Ω\\", "X:\\Ω\\", "copy fic1.hex X:\\Ω\\", "del X:\\Ω\\fic1.hex "},
    {"X:\\Дата\\", "X:\\Дата\\", "copy fic1.hex X:\\Дата\\", "del X:\\Дата\\fic1.hex "},
    {"X:\\中文\\", "X:\\中文\\", "copy fic1.hex X:\\中文\\", "del X:\\中文\\fic1.hex "},
    {"X:\\🔌\\", "X:\\🔌\\", "copy fic1.hex X:\\🔌\\", "del X:\\🔌\\fic1.hex "},
};

void expect_lines(const line_case& c, shell_kind shell)
{
    EXPECT_TRUE(prefix_allowed(c.prefix, shell)) << c.prefix;
    EXPECT_EQ(quote_operand(c.prefix, shell), c.quoted);
    EXPECT_EQ(send_command("fic1.hex", c.prefix, shell), c.send);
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

TEST(quoting, keeps_an_empty_operand_a_word)
{
    EXPECT_EQ(quote_operand("", shell_kind::posix), "''");
    EXPECT_EQ(quote_operand("", shell_kind::windows), "\"\"");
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

// A prefix whose final double quote a backslash kept in the argument, as "E:\My Board\" typed
// arrives (E:\My Board"), is refused with what to type instead; any other prefix gets no such line.
TEST(prefixes, a_final_double_quote_tells_what_to_type_instead)
{
    const auto advice = [](const std::string& folder) {
        return "Un \\ juste avant le \" final le garde dans le nom : ecrivez \"" + folder +
               "\"\\ ou \"" + folder + "\\\\\"";
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"E:\\My Board\"", "E:\\My Board"},
        {"E:\\My Board\\\"", "E:\\My Board"}, // "E:\My Board\\\" typed
        {"X:\\Дата\"", "X:\\Дата"},
        {"E:\"", "E:"},
        {"\"", ""},
    };
    for (const auto& [prefix, folder] : cases) {
        EXPECT_FALSE(prefix_allowed(prefix, shell_kind::windows)) << prefix;
        EXPECT_EQ(closing_quote_advice(prefix, shell_kind::windows), advice(folder)) << prefix;
        EXPECT_EQ(closing_quote_advice(prefix, shell_kind::posix), "") << prefix;
    }
}

TEST(prefixes, only_a_final_double_quote_gets_the_advice)
{
    for (const std::string prefix : {"E:\\My Board\\", "E:\\a\"b\\", "E:\\%x%\\", ""})
        EXPECT_EQ(closing_quote_advice(prefix, shell_kind::windows), "") << prefix;
}

#ifndef _WIN32
// Prefixes of every byte but NUL (a command-line argument holds none), of lengths 0 to 300: every
// byte alone, then prefixes drawn from all bytes, from the characters that shells act on, and from
// pieces of shell syntax, most of them short so that every pair of characters and whole prefixes
// of plain characters turn up.
std::vector<std::string> generated_prefixes()
{
    constexpr std::string_view touchy = " \t\n'\"\\$`!*?[]{}()<>|&;#~=%^-/.:,@+ab\xff";
    const std::vector<std::string> pieces = {
        "a",    "dev/", "-",     "--", "{a,b}", "{,}", "$(id)", "${x}", "$x",
        "`id`", "~",    "~root", "#",  "*",     "?",   "[a]",   " ",    "\t",
        "\n",   "'",    "\"",    "\\", "!",     "&&",  "||",    ";",    "|",
        ">",    "<",    "(",     ")",  "%",     "=",   "x=y",   "\xff", "\xc3\xa9"};
    // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): every run tests the same prefixes
    std::mt19937 random(20240501);
    std::uniform_int_distribution<int> any_byte(1, 255);
    std::uniform_int_distribution<std::size_t> any_touchy(0, touchy.size() - 1);
    std::uniform_int_distribution<std::size_t> any_piece(0, pieces.size() - 1);
    std::vector<std::string> prefixes;
    for (int byte = 1; byte <= 255; ++byte)
        prefixes.emplace_back(1, static_cast<char>(byte));
    for (int n = 0; n < 4500; ++n) {
        std::uniform_int_distribution<std::size_t> length(0, n % 6 == 0 ? 300 : 8);
        std::string prefix;
        if (n % 3 == 2) {
            for (std::size_t count = length(random) % 5; count > 0; --count)
                prefix += pieces[any_piece(random)];
        } else {
            prefix.resize(length(random));
            std::ranges::generate(prefix, [&] {
                return n % 3 == 0 ? static_cast<char>(any_byte(random))
                                  : touchy[any_touchy(random)];
            });
        }
        prefixes.push_back(prefix);
    }
    return prefixes;
}

// The words each command of the send and remove lines is given, as the shell passes them.
std::vector<std::string> expected_words(const std::string& prefix)
{
    const std::string staged = prefix + "fic1.hex";
#ifdef __linux__
    const auto slash = staged.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : staged.substr(0, slash + 1);
    return {"cp", "--", "fic1.hex", prefix, "sync", "-f", "--", prefix,
            "rm", "-f", "--",       staged, "sync", "-f", "--", folder};
#else
    return {"cp", "--", "fic1.hex", prefix, "sync", "rm", "-f", "--", staged, "sync"};
#endif
}

// A script of the send and remove lines of every prefix, run with cp, rm and sync replaced by
// shell functions that print the words they are given, each followed by a NUL; and those words.
struct word_script {
    std::string text = "cp() { printf '%s\\0' cp \"$@\"; }\n"
                       "rm() { printf '%s\\0' rm \"$@\"; }\n"
                       "sync() { printf '%s\\0' sync \"$@\"; }\n";
    std::vector<std::string> expected;
    std::vector<std::size_t> owner; // the prefix that each expected word comes from
};

word_script script_for(const std::vector<std::string>& prefixes)
{
    word_script script;
    for (std::size_t n = 0; n < prefixes.size(); ++n) {
        const std::string& prefix = prefixes[n];
        script.text += send_command("fic1.hex", prefix, shell_kind::posix) + "\n" +
                       remove_command(prefix + "fic1.hex", shell_kind::posix) + "\n";
        for (std::string& word : expected_words(prefix)) {
            script.expected.push_back(std::move(word));
            script.owner.push_back(n);
        }
    }
    return script;
}

std::vector<std::string> split_at_nul(const std::string& text)
{
    std::vector<std::string> words;
    for (std::size_t at = 0, end = 0; (end = text.find('\0', at)) != std::string::npos;
         at = end + 1)
        words.push_back(text.substr(at, end - at));
    return words;
}

// The first word that differs from the script's, with the prefix it belongs to.
testing::AssertionResult same_words(const std::vector<std::string>& words,
                                    const word_script& script,
                                    const std::vector<std::string>& prefixes)
{
    for (std::size_t i = 0; i < script.expected.size(); ++i) {
        if (i == words.size())
            return testing::AssertionFailure() << "fewer words than expected";
        if (words[i] != script.expected[i])
            return testing::AssertionFailure()
                   << "word \"" << words[i] << "\" instead of \"" << script.expected[i]
                   << "\", for the prefix \"" << prefixes[script.owner[i]] << "\"";
    }
    if (words.size() != script.expected.size())
        return testing::AssertionFailure() << "more words than expected";
    return testing::AssertionSuccess();
}

TEST(prefixes, posix_refuses_only_the_empty_one)
{
    for (const std::string& prefix : generated_prefixes())
        EXPECT_EQ(prefix_allowed(prefix, shell_kind::posix), !prefix.empty()) << prefix;
}

using shell_reading = in_work_dir;

// The real interpreters run the real command lines: every prefix must come back byte for byte, as
// one word, and nothing else may run.
TEST_F(shell_reading, gives_back_every_prefix_byte_for_byte)
{
    std::vector<std::string> prefixes = generated_prefixes();
    std::erase(prefixes, "");
    const word_script script = script_for(prefixes);
    write_file("lines.sh", script.text);
    for (const std::string shell : {"/bin/sh", "bash --posix"}) {
        ASSERT_EQ(std::system((shell + " lines.sh >words").c_str()), 0) << shell;
        EXPECT_TRUE(same_words(split_at_nul(read_file("words")), script, prefixes)) << shell;
        const auto entries = std::distance(std::filesystem::directory_iterator("."),
                                           std::filesystem::directory_iterator());
        EXPECT_EQ(entries, 2) << "a prefix made " << shell << " create a file";
    }
}

#endif

} // namespace

namespace
{

TEST(separators, end_a_folder_on_each_platform)
{
    const std::vector<std::tuple<std::string, bool, bool>> cases = {
        // prefix, ends with a separator for /bin/sh, for cmd
        {"dest/", true, true}, {"dest", false, false},     {"D:\\load\\", false, true},
        {"E:", false, true},   {"D:\\load", false, false}, {"", false, false},
        {"/", true, true},
    };
    for (const auto& [prefix, posix, windows] : cases) {
        EXPECT_EQ(ends_with_separator(prefix, shell_kind::posix), posix) << prefix;
        EXPECT_EQ(ends_with_separator(prefix, shell_kind::windows), windows) << prefix;
    }
}

} // namespace
