// The command line: which options are taken, where the operands start, and what wins.
#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace
{

// A command line and what parse_options makes of it: the options point into its words.
struct command_line {
    // These strings own the text that options refers to, so they must stay alive and unmodified
    // for as long as options is read. Growing or shrinking the vector can move short strings and
    // leave options with dangling pointers.
    std::vector<std::string> words;
    run_options options;
};

// Takes the words without the program name, runs parse_options on them as main would, and returns
// the text and the result together. Callers keep the returned pointer while they look at options,
// since sources, destinations and names are views of the words it owns.
std::unique_ptr<command_line> parse(std::vector<std::string> words)
{
    // On the heap the pair keeps one address while ownership passes to the caller. A copy of the
    // struct would carry its own words but options still pointing at the first one's.
    auto line = std::make_unique<command_line>();
    line->words = std::move(words);
    // Stands as argv[0], so the typed words start at argv[1]. The insertion has to come before the
    // pointers are taken, because it shifts or reallocates the strings.
    line->words.insert(line->words.begin(), "hexsend");
    // One slot more than there are words: the last stays null, as argv[argc] is for main. For
    // {"a.hex", "d/"} that is three words and four slots. The array dies with this call, while the
    // strings its slots point at live on in line.
    std::vector<char*> argv(line->words.size() + 1, nullptr);
    // data() gives writable, null-terminated text, which is what the char* of argv calls for. The
    // transform fills the slots of the words and leaves the final null alone.
    std::ranges::transform(line->words, argv.begin(),
                           [](std::string& word) { return word.data(); });
    // argc counts the program name but not the closing null.
    line->options = parse_options(static_cast<int>(line->words.size()), argv.data());
    return line;
}

struct transfer_case {
    // Must hold at least one word, since the failure messages print the first one.
    std::vector<std::string> words;
    std::string source;
    std::string prefix;
    bool check;
    bool verbose;
    // Expected to be automatic when neither --progress nor --no-progress is typed; otherwise the
    // later of the two decides.
    progress_choice progress;
};

// Checks one accepted command line of a single destination. An ASSERT in a helper returns from the
// helper alone, so after a failed row the caller's loop still goes on to the next.
void expect_transfer(const transfer_case& c)
{
    // Held in a local to the end of the function, because options below is a reference into it.
    const auto line = parse(c.words);
    const run_options& options = line->options;
    // Checked first and fatally: the fields below mean little if the line was refused, and source
    // could not be relied on.
    ASSERT_EQ(options.action, command_action::transfer) << c.words[0];
    // The expected side is a std::string, so this compares text and not pointers. Tests that
    // expect a plain literal use EXPECT_STREQ for the same reason.
    EXPECT_EQ(options.source, c.source);
    // The braces build a list of exactly one destination, so an extra one fails the test as much
    // as a wrong one.
    EXPECT_EQ(options.prefixes, std::vector<std::string_view>{c.prefix});
    EXPECT_EQ(options.check, c.check) << c.words[0];
    EXPECT_EQ(options.verbose, c.verbose) << c.words[0];
    EXPECT_EQ(options.progress, c.progress) << c.words[0];
}

TEST(options, read_before_the_operands)
{
    using enum progress_choice;
    // Rows cover short options joined in one word (-cv is -c and -v), a long name cut to an
    // unambiguous start (--chec), and opposite options where the last wins. In "-v -- -- d/" the
    // first "--" ends the options and the second is the source; a lone "-" is an operand too.
    const std::vector<transfer_case> cases = {
        {{"a.hex", "E:\\"}, "a.hex", "E:\\", false, false, automatic},
        {{"-c", "a.hex", "d/"}, "a.hex", "d/", true, false, automatic},
        {{"--check", "--verbose", "a.hex", "d/"}, "a.hex", "d/", true, true, automatic},
        {{"-cv", "a.hex", "d/"}, "a.hex", "d/", true, true, automatic},
        {{"--progress", "a.hex", "d/"}, "a.hex", "d/", false, false, on},
        {{"--progress", "--no-progress", "a.hex", "d/"}, "a.hex", "d/", false, false, off},
        {{"--no-progress", "--progress", "a.hex", "d/"}, "a.hex", "d/", false, false, on},
        {{"--chec", "a.hex", "d/"}, "a.hex", "d/", true, false, automatic},
        // Options end at the first operand or at "--"; later words are operands or ignored.
        {{"a.hex", "d/", "--bogus"}, "a.hex", "d/", false, false, automatic},
        {{"--", "-a.hex", "-d/"}, "-a.hex", "-d/", false, false, automatic},
        {{"a.hex", "--", "-d/"}, "a.hex", "-d/", false, false, automatic},
        {{"-v", "--", "--", "d/"}, "--", "d/", false, true, automatic},
        {{"-", "d/"}, "-", "d/", false, false, automatic},
    };
    for (const transfer_case& c : cases)
        expect_transfer(c);
}

TEST(options, unknown_ones_are_named_as_written)
{
    // In a joined word only the unknown letter is named: -cvx gives -x. An option that needs a
    // value takes the next word even if it starts with a dash or was meant as the source, so "-w
    // -5" refuses -5 and "--wait a.hex" refuses a.hex. An empty file name or label counts as
    // missing, an empty number as invalid. 4294967297 is 2^32 + 1, which would pass as 1 if it
    // were cut to 32 bits before the range check.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-x", "a.hex", "d/"}, "Option inconnue : -x"},
        {{"-cvx", "a.hex", "d/"}, "Option inconnue : -x"},
        {{"--bogus", "a.hex", "d/"}, "Option inconnue : --bogus"},
        {{"--verbose=1", "a.hex", "d/"}, "Option inconnue : --verbose=1"},
        {{"--check", "-y", "-z", "a.hex", "d/"}, "Option inconnue : -y"},
        {{"--ver", "a.hex", "d/"}, "Option inconnue : --ver"}, // --verbose or --version?
        {{"--fail-file"}, "Argument manquant : --fail-file"},
        {{"--fail-file=", "a.hex", "d/"}, "Argument manquant : --fail-file"},
        {{"--fail-file", "", "a.hex", "d/"}, "Argument manquant : --fail-file"},
        // The first refusal ends the reading: nothing after it is read, --help neither, and
        // --help before it does not win over it.
        {{"-x.hex", "d/"}, "Option inconnue : -x"}, // not -x -. -h -e -x
        {{"--zzz", "--help"}, "Option inconnue : --zzz"},
        {{"-x", "--help", "a.hex", "d/"}, "Option inconnue : -x"},
        {{"--help", "--zzz"}, "Option inconnue : --zzz"},
        {{"--version", "-c", "-y", "a.hex", "d/"}, "Option inconnue : -y"},
        {{"-hx", "a.hex", "d/"}, "Option inconnue : -x"},
        {{"--help", "--fail-file"}, "Argument manquant : --fail-file"},
        {{"--bogus", "--fail-file"}, "Option inconnue : --bogus"},
        // --wait takes a whole number of seconds from 1 to 3600; --ready-file a name.
        {{"--wait"}, "Argument manquant : --wait"},
        {{"-w"}, "Argument manquant : --wait"},
        {{"--wait="}, "Valeur invalide pour --wait : "},
        {{"--wait", "", "a.hex", "d/"}, "Valeur invalide pour --wait : "},
        {{"--ready-file"}, "Argument manquant : --ready-file"},
        {{"--ready-file=", "a.hex", "d/"}, "Argument manquant : --ready-file"},
        {{"--wait", "0", "a.hex", "d/"}, "Valeur invalide pour --wait : 0"},
        {{"--wait", "3601", "a.hex", "d/"}, "Valeur invalide pour --wait : 3601"},
        {{"-w", "-5", "a.hex", "d/"}, "Valeur invalide pour --wait : -5"},
        {{"-w", "+5", "a.hex", "d/"}, "Valeur invalide pour --wait : +5"},
        {{"--wait=1.5", "a.hex", "d/"}, "Valeur invalide pour --wait : 1.5"},
        {{"--wait", "10s", "a.hex", "d/"}, "Valeur invalide pour --wait : 10s"},
        {{"--wait", " 10", "a.hex", "d/"}, "Valeur invalide pour --wait :  10"},
        {{"--wait", "99999999999999999999", "a.hex", "d/"},
         "Valeur invalide pour --wait : 99999999999999999999"},
        {{"--wait", "a.hex", "d/"}, "Valeur invalide pour --wait : a.hex"},
        {{"--help", "--wait", "x"}, "Valeur invalide pour --wait : x"},
        // --retry takes a whole number of times from 1 to 10; --log a name.
        {{"--retry"}, "Argument manquant : --retry"},
        {{"--retry="}, "Valeur invalide pour --retry : "},
        {{"--retry", "", "a.hex", "d/"}, "Valeur invalide pour --retry : "},
        {{"--label", "", "a.hex"}, "Argument manquant : --label"},
        {{"--log"}, "Argument manquant : --log"},
        {{"--log=", "a.hex", "d/"}, "Argument manquant : --log"},
        {{"--retry", "0", "a.hex", "d/"}, "Valeur invalide pour --retry : 0"},
        {{"--retry", "11", "a.hex", "d/"}, "Valeur invalide pour --retry : 11"},
        {{"--retry", "-1", "a.hex", "d/"}, "Valeur invalide pour --retry : -1"},
        {{"--retry=2x", "a.hex", "d/"}, "Valeur invalide pour --retry : 2x"},
        {{"--retry", "4294967297", "a.hex", "d/"}, "Valeur invalide pour --retry : 4294967297"},
        {{"--batch=1", "a.hex", "d/"}, "Option inconnue : --batch=1"},
        {{"--re", "x", "a.hex", "d/"}, "Option inconnue : --re"},
    };
    for (const auto& [words, error] : cases) {
        const auto line = parse(words);
        const run_options& options = line->options;
        EXPECT_EQ(options.action,
                  error.empty() ? command_action::transfer : command_action::usage_error)
            << words[0];
        // The text is compared whole and the refused value is repeated untrimmed: " 10" leaves two
        // spaces after the colon, and an empty value leaves a message that ends in a space.
        EXPECT_EQ(options.error, error);
    }
}

TEST(options, fail_file_takes_the_next_word_or_its_value)
{
    // The first element spells out its type so that the element type of the braced list can be
    // deduced; the shorter ones then convert to it. The three spellings are the next word, "=" in
    // the same word, and an abbreviated name.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"--fail-file", "FAIL.TXT", "a.hex", "d/"},
          {"--fail-file=FAIL.TXT", "a.hex", "d/"},
          {"--fail", "FAIL.TXT", "a.hex", "d/"}}) {
        const auto line = parse(words);
        const run_options& options = line->options;
        ASSERT_EQ(options.action, command_action::transfer) << words[0];
        EXPECT_EQ(options.fail_files, std::vector<std::string_view>{"FAIL.TXT"});
        EXPECT_STREQ(options.source, "a.hex");
    }
    // The temporary returned by parse lives to the end of this full expression, so reading its
    // options here is fine. Keeping a reference to them past the statement would not be.
    EXPECT_TRUE(parse({"a.hex", "d/"})->options.fail_files.empty());
}

// A board may answer by several fail files, and by a ready file; --wait says for how long.
TEST(options, boards_that_answer_are_described_by_their_files_and_wait)
{
    struct board_case {
        std::vector<std::string> words;
        // In the order typed, with repeats kept: the same name given twice is expected twice.
        std::vector<std::string_view> fail_files;
        // Empty means no ready file, which is unambiguous because an empty name is refused on the
        // command line.
        std::string_view ready_file;
        // In seconds. 0 means --wait was not given, and cannot be typed since the accepted range
        // starts at 1.
        unsigned wait;
    };
    // --wait keeps its last value (5 then 6 gives 6), while --fail-file adds to a list. Both ends
    // of the range appear, 1 and 3600, the latter joined to its letter as -w3600. Leading zeros
    // are accepted, so 007 is 7. --rea is long enough to tell --ready-file from --retry, where
    // --re is refused.
    const std::vector<board_case> cases = {
        {{"a.hex", "d/"}, {}, "", 0},
        {{"--wait", "30", "a.hex", "d/"}, {}, "", 30},
        {{"-w", "1", "a.hex", "d/"}, {}, "", 1},
        {{"-w3600", "a.hex", "d/"}, {}, "", 3600},
        {{"--wait=007", "a.hex", "d/"}, {}, "", 7},
        {{"--wa", "5", "--wait", "6", "a.hex", "d/"}, {}, "", 6},
        {{"--ready-file", "FIC1.RDY", "a.hex", "d/"}, {}, "FIC1.RDY", 0},
        {{"--fail-file", "FIC1.ERR", "--fail-file=FIC1.NOT", "--rea", "FIC1.RDY", "-w", "30",
          "a.hex", "d/"},
         {"FIC1.ERR", "FIC1.NOT"},
         "FIC1.RDY",
         30},
        {{"--fail-file", "FAIL.TXT", "--fail-file", "FAIL.TXT", "a.hex", "d/"},
         {"FAIL.TXT", "FAIL.TXT"},
         "",
         0},
    };
    for (const board_case& c : cases) {
        const auto line = parse(c.words);
        const run_options& options = line->options;
        ASSERT_EQ(options.action, command_action::transfer) << c.words[0];
        // No row types --retry, so this holds the default: a refused chunk is not sent again
        // unless asked for.
        EXPECT_EQ(options.retries, 0U);
        // tie makes tuples of references, so the three fields are compared at once, in order and
        // without copies. Both sides must list them in the same order.
        EXPECT_EQ(std::tie(options.fail_files, options.ready_file, options.wait_seconds),
                  std::tie(c.fail_files, c.ready_file, c.wait))
            << c.words[0];
    }
}

// A production line: how often a refused chunk is sent again, batch after batch, and the log.
TEST(options, production_line_takes_retries_batches_and_a_log)
{
    struct line_case {
        std::vector<std::string> words;
        unsigned retries;
        bool batch;
        // Null when no log is wanted, unlike ready_file, which uses an empty view for that.
        const char* log;
    };
    // 1 and 10 are the ends of the accepted range for --retry, and 03 reads as 3. A log name keeps
    // its spaces, as "a b.csv" shows, since the word reaches the parser already split.
    const std::vector<line_case> cases = {
        {{"a.hex", "d/"}, 0, false, nullptr},
        {{"--retry", "1", "a.hex", "d/"}, 1, false, nullptr},
        {{"--retry=10", "--batch", "a.hex", "d/"}, 10, true, nullptr},
        {{"--ret", "03", "--log", "run.csv", "a.hex", "d/"}, 3, false, "run.csv"},
        {{"--bat", "--log=a b.csv", "a.hex", "d/"}, 0, true, "a b.csv"},
    };
    for (const line_case& c : cases) {
        const auto line = parse(c.words);
        const run_options& options = line->options;
        ASSERT_EQ(options.action, command_action::transfer) << c.words[0];
        EXPECT_EQ(options.retries, c.retries) << c.words[0];
        EXPECT_EQ(options.batch, c.batch) << c.words[0];
        // Building a std::string from a null pointer is undefined, so null becomes "" on both
        // sides. The two cannot be confused, as --log refuses an empty name.
        EXPECT_EQ(options.log == nullptr ? "" : std::string(options.log),
                  c.log == nullptr ? "" : std::string(c.log))
            << c.words[0];
    }
}

struct serial_case {
    std::string value;
    // When false, the fields below are fillers that no check reads.
    bool taken;
    std::uint32_t address;
    unsigned bytes;
    serial_format format;
};

// Expects the whole value back in the message, even if only one of its parts is wrong: "0x100,9"
// is quoted in full, not just the 9.
void expect_serial_refused(const serial_case& c, const run_options& options)
{
    EXPECT_EQ(options.action, command_action::usage_error) << c.value;
    EXPECT_EQ(options.error, "Valeur invalide pour --serial : " + c.value);
}

void expect_serial_taken(const serial_case& c, const run_options& options)
{
    ASSERT_EQ(options.action, command_action::transfer) << c.value;
    // Has to be fatal, because the lines below dereference the optional.
    ASSERT_TRUE(options.serial.has_value()) << c.value;
    EXPECT_EQ(options.serial->address, c.address) << c.value;
    EXPECT_EQ(options.serial->bytes, c.bytes) << c.value;
    EXPECT_EQ(options.serial->format, c.format) << c.value;
    EXPECT_STREQ(options.serial_file, "n.txt");
}

void expect_serial_value(const serial_case& c)
{
    // --serial-file is always present here, so a refusal can only come from the value and not from
    // the rule that the two options go together.
    const auto line = parse({"--serial", c.value, "--serial-file", "n.txt", "a.hex", "d/"});
    if (c.taken)
        expect_serial_taken(c, line->options);
    else
        expect_serial_refused(c, line->options);
}

// --serial's value, taken whole or refused whole, and the two options that need each other.
TEST(options, serial_takes_an_address_bytes_and_a_format_with_its_file)
{
    using enum serial_format;
    // Left out, the byte count is 4 and the format le. Either number may be decimal or
    // hexadecimal. le takes up to 8 bytes and dec up to 20, so 9 and 21 are refused. The last
    // byte, address + bytes - 1, must fit in 32 bits: 0xFFFFFFFC with 4 ends at 0xFFFFFFFF and is
    // taken, 0xFFFFFFFD with 4 ends at 0x100000000 and is not. Format names are case-sensitive,
    // and empty or extra parts are refused.
    const std::vector<serial_case> cases = {
        {"4096", true, 4096, 4, le},
        {"0x1000", true, 0x1000, 4, le},
        {"0X1000,8", true, 0x1000, 8, le},
        {"0x0,1,be", true, 0, 1, be},
        {"16,0x2,le", true, 16, 2, le},
        {"0x100,20,dec", true, 0x100, 20, dec},
        {"0xFFFFFFFC,4", true, 0xFFFFFFFC, 4, le},
        {"0xFFFFFFFF,1,dec", true, 0xFFFFFFFF, 1, dec},
        {"0xFFFFFFFD,4", false, 0, 0, le}, // its last byte past 0xFFFFFFFF
        {"0x100000000", false, 0, 0, le},
        {"0x100,9", false, 0, 0, le},
        {"0x100,21,dec", false, 0, 0, le},
        {"0x100,0", false, 0, 0, le},
        {"0x100,4,LE", false, 0, 0, le},
        {"0x100,4,le,", false, 0, 0, le},
        {"0x100,,le", false, 0, 0, le},
        {"0x100,", false, 0, 0, le},
        {"0x", false, 0, 0, le},
        {"-1", false, 0, 0, le},
        {" 1", false, 0, 0, le},
        {"0x1G", false, 0, 0, le},
        {"", false, 0, 0, le},
    };
    for (const serial_case& c : cases)
        expect_serial_value(c);
    // The pairing is checked in both directions, each message naming the option typed and then the
    // one it lacks. An option with no value, or an empty file name, is reported as a missing
    // argument instead.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"--serial", "0x100", "a.hex", "d/"}, "--serial demande --serial-file"},
        {{"--serial-file", "n.txt", "a.hex", "d/"}, "--serial-file demande --serial"},
        {{"--serial"}, "Argument manquant : --serial"},
        {{"--serial-file"}, "Argument manquant : --serial-file"},
        {{"--serial", "1", "--serial-file=", "a.hex", "d/"}, "Argument manquant : --serial-file"},
    };
    for (const auto& [words, error] : refused) {
        const auto line = parse(words);
        EXPECT_EQ(line->options.action, command_action::usage_error) << error;
        EXPECT_EQ(line->options.error, error);
    }
    // Without the option the optional stays empty, which keeps "not asked for" apart from a serial
    // at address 0, a valid value above.
    EXPECT_FALSE(parse({"a.hex", "d/"})->options.serial.has_value());
}

// A command line that finds its boards by their label, or lists them.
struct label_case {
    std::vector<std::string> words;
    command_action action;
    // Expected on refused lines too: a label read before the error was found stays in options.
    std::string_view label;
    // May be empty for a usage error as well: "--label DFU" lacks its source, but no typed word is
    // at fault. Success is therefore told by action, not by an empty error.
    std::string error;
};

void expect_label_case(const label_case& c)
{
    const auto line = parse(c.words);
    const run_options& options = line->options;
    // Many rows begin with the same word, so the word count helps to tell them apart in a failure:
    // "--label 3" is the plain transfer, "--label 4" the one with a destination too many.
    const std::string named = c.words[0] + " " + std::to_string(c.words.size());
    EXPECT_EQ(options.action, c.action) << named;
    EXPECT_EQ(options.label, c.label) << named;
    EXPECT_EQ(options.error, c.error) << named;
    // Source and destinations are checked for a transfer only; a list, a help or a refusal has no
    // use for them.
    if (c.action != command_action::transfer)
        return;
    EXPECT_STREQ(options.source, "a.hex") << named;
    // The label replaces the destinations, so this list stays empty and whoever runs the transfer
    // has to find the boards by label.
    EXPECT_TRUE(options.prefixes.empty()) << named;
}

// Boards found by their label: --label stands in place of the destinations, and --list takes
// nothing but it.
TEST(options, boards_are_found_by_their_label_or_listed)
{
    // --label may come before or after --list. Any other option or operand beside --list is
    // refused, with --help as the exception shown: it wins and gives the help.
    const std::vector<label_case> cases = {
        {{"--label", "DFU", "a.hex"}, command_action::transfer, "DFU", ""},
        {{"--gang", "--label=MY BOARD", "a.hex"}, command_action::transfer, "MY BOARD", ""},
        {{"--label", "DFU", "a.hex", "d/"},
         command_action::usage_error,
         "DFU",
         "--label remplace les destinations"},
        {{"--gang", "--label", "DFU", "a.hex", "d/", "e/"},
         command_action::usage_error,
         "DFU",
         "--label remplace les destinations"},
        {{"--label", "DFU"}, command_action::usage_error, "DFU", ""},
        {{"--label"}, command_action::usage_error, "", "Argument manquant : --label"},
        {{"--label="}, command_action::usage_error, "", "Argument manquant : --label"},
        {{"--list"}, command_action::list, "", ""},
        {{"--list", "--label", "dfu"}, command_action::list, "dfu", ""},
        {{"--label", "dfu", "--list"}, command_action::list, "dfu", ""},
        {{"--list", "a.hex"}, command_action::usage_error, "", "--list ne prend que --label"},
        {{"--list", "-v"}, command_action::usage_error, "", "--list ne prend que --label"},
        {{"--gang", "--list"}, command_action::usage_error, "", "--list ne prend que --label"},
        {{"--list", "--help"}, command_action::help, "", ""},
    };
    for (const label_case& c : cases)
        expect_label_case(c);
}

TEST(options, help_and_version_win_over_the_other_options_and_the_operands)
{
    // The options are still read to their end before help or version is chosen, which is how
    // --version followed by --help ends as help. A complete transfer typed behind them is not run.
    const std::vector<std::pair<std::vector<std::string>, command_action>> cases = {
        {{"--help"}, command_action::help},
        {{"-c", "-h"}, command_action::help},
        {{"-c", "--help", "x", "y"}, command_action::help},
        {{"--help", "-c", "--fail-file", "F", "--no-progress", "a.hex", "d/"},
         command_action::help},
        {{"--version", "--help"}, command_action::help},
        {{"--version"}, command_action::version},
        {{"-v", "--version", "a.hex", "d/"}, command_action::version},
        {{"a.hex", "d/", "--help"}, command_action::usage_error}, // not read as an option there
        {{"a.hex", "--", "--help"}, command_action::transfer},    // a destination named --help
    };
    for (const auto& [words, action] : cases)
        EXPECT_EQ(parse(words)->options.action, action) << words[0] << " " << words.size();
}

// An option after the first operand is one getopt_long no longer reads: it is refused, as typed,
// unless a "--" came before it. Other words after the destination of a single run are ignored.
TEST(options, options_after_the_operands_are_refused)
{
    using words = std::vector<std::string>;
    using ignored = std::vector<std::string_view>;
    // Each row holds the typed words, the expected error and the words expected as ignored. A late
    // word is refused if it reads as a known option, an abbreviation or a joined value included:
    // --lo=j.csv and -w5 are quoted as typed. -vx is refused for its leading v, while -x and
    // --bogus pass as plain words. A "--" after the source is dropped once and turns what follows
    // into plain words.
    const std::vector<std::tuple<words, std::string, ignored>> cases = {
        {{"a.hex", "d/", "--check"}, "L'option --check doit preceder fichier_hex", {}},
        {{"a.hex", "d/", "--log", "j.csv"}, "L'option --log doit preceder fichier_hex", {}},
        {{"a.hex", "d/", "--lo=j.csv"}, "L'option --lo=j.csv doit preceder fichier_hex", {}},
        {{"a.hex", "d/", "--check=1"}, "L'option --check=1 doit preceder fichier_hex", {}},
        {{"a.hex", "-c", "d/"}, "L'option -c doit preceder fichier_hex", {}},
        {{"a.hex", "d/", "-w5"}, "L'option -w5 doit preceder fichier_hex", {}},
        {{"a.hex", "d/", "-vx"}, "L'option -vx doit preceder fichier_hex", {}},
        {{"a.hex", "d/", "--help"}, "L'option --help doit preceder fichier_hex", {}},
        {{"--help", "a.hex", "d/", "--version"},
         "L'option --version doit preceder fichier_hex",
         {}},
        {{"a.hex", "d/", "e/", "-g"}, "L'option -g doit preceder fichier_hex", {}},
        {{"-g", "a.hex", "d/", "e/", "--verbose"},
         "L'option --verbose doit preceder fichier_hex",
         {}},
        {{"--list", "x", "--label", "L"}, "L'option --label doit preceder fichier_hex", {}},
        // The value of --fail-file, not the end of the options.
        {{"--fail-file", "--", "a.hex", "d/", "-c"}, "L'option -c doit preceder fichier_hex", {}},
        // Not options: ignored, each named.
        {{"a.hex", "d/", "e/", "--bogus", "-x", "-"}, "", {"e/", "--bogus", "-x", "-"}},
        {{"a.hex", "d/", "--ver"}, "", {"--ver"}}, // --verbose or --version: getopt takes neither
        {{"a.hex", "d/", "--", "--check", "--"}, "", {"--check", "--"}},
        {{"--", "a.hex", "d/", "--check"}, "", {"--check"}},
        {{"a.hex", "--", "d/", "-v"}, "", {"-v"}},
        {{"a.hex", "d/"}, "", {}},
    };
    for (const auto& [typed, error, rest] : cases) {
        const auto line = parse(typed);
        const run_options& options = line->options;
        EXPECT_EQ(options.error, error) << typed[2];
        EXPECT_EQ(options.action,
                  error.empty() ? command_action::transfer : command_action::usage_error)
            << typed[2];
        // Kept in the order typed. A refused line leaves it empty, even when a spare operand such
        // as e/ stood before the late option.
        EXPECT_EQ(options.ignored, rest) << typed[2];
    }
}

// A board's fail and ready files are plain names in its folder: never a path out of it.
TEST(options, fail_and_ready_files_are_plain_names)
{
#ifdef _WIN32
    // Backslash and colon separate folders and drives on Windows, so names holding them are
    // refused there; on POSIX systems they are ordinary characters of a file name.
    const bool windows = true;
#else
    const bool windows = false;
#endif
    // Only "." and ".." are refused among names made of dots: "..." and ".FAIL" are ordinary
    // names. A slash is refused wherever it stands, first, last or between.
    const std::vector<std::pair<std::string, bool>> names = {
        {"FAIL.TXT", true},  {"...", true}, {".FAIL", true},    {"a b", true},
        {"../s.hex", false}, {"..", false}, {".", false},       {"d/F", false},
        {"/F", false},       {"F/", false}, {"a\\b", !windows}, {"C:F", !windows},
        {"\\F", !windows},
    };
    for (const auto& [name, plain] : names) {
        // Copied into a std::string on each turn, because the list holds plain literals and the
        // concatenation below needs a string operand.
        for (const std::string option : {"--fail-file", "--ready-file"}) {
            const auto line = parse({option, name, "a.hex", "d/"});
            std::string refusal = "Nom invalide pour " + option;
            refusal += " : " + name;
            // For "d/F" the expected text is "Nom invalide pour --fail-file : d/F", then the same
            // with --ready-file. An accepted name leaves error empty.
            EXPECT_EQ(line->options.error, plain ? "" : refusal) << name;
        }
    }
}

// A usage error, and a command line of no argument, print the usage forms that fit what was typed.
TEST(options, usage_forms_fit_what_was_typed)
{
    // When several forms could apply, the narrowest is expected: --list wins over --label, and
    // --label over --gang. The option counts even when its own value is missing, as for a lone
    // --label, or when the error lies elsewhere, as for --gang --zzz.
    const std::vector<std::pair<std::vector<std::string>, const char*>> cases = {
        {{}, every_usage_line},
        {{"a.hex"}, usage_line},
        {{"--zzz", "a.hex", "d/"}, usage_line},
        {{"-c", "--", "a.hex"}, usage_line},
        {{"-g", "a.hex"}, gang_usage_line},
        {{"--gang", "--zzz"}, gang_usage_line},
        {{"--gang", "a.hex", "d/", "--check"}, gang_usage_line},
        {{"--label", "L"}, label_usage_line},
        {{"--label"}, label_usage_line},
        {{"-g", "--label", "L", "a.hex", "d/"}, label_usage_line},
        {{"--list", "a.hex"}, list_usage_line},
        {{"--label", "L", "--list", "-v"}, list_usage_line},
    };
    for (const auto& [typed, usage] : cases) {
        const auto line = parse(typed);
        // The message prints the number of words and not the first one, since the first row has
        // none.
        EXPECT_EQ(line->options.action, command_action::usage_error) << typed.size();
        EXPECT_STREQ(line->options.usage, usage) << typed.size();
    }
}

// On Windows /? alone asks for the help, as the console's programs take it; beside anything else,
// and on POSIX systems, it is an operand.
TEST(options, slash_question_mark_alone_is_the_help_on_windows)
{
#ifdef _WIN32
    const command_action alone = command_action::help;
#else
    // Taken as an operand, /? is a source without a destination, hence a usage error.
    const command_action alone = command_action::usage_error;
#endif
    EXPECT_EQ(parse({"/?"})->options.action, alone);
    // With a second word it is no longer alone, so on every system it becomes the source.
    const auto line = parse({"/?", "E:\\"});
    EXPECT_EQ(line->options.action, command_action::transfer);
    EXPECT_STREQ(line->options.source, "/?");
    // An option beside it is enough to make it an operand; -c then leaves one operand where two
    // are needed, on Windows too.
    EXPECT_EQ(parse({"-c", "/?"})->options.action, command_action::usage_error);
}

TEST(options, two_operands_are_needed)
{
    // Each line leaves at most one operand once its options and their values are taken away, the
    // empty one included.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{},
          {"a.hex"},
          {"-c", "a.hex"},
          {"--", "a.hex"},
          {"-g", "a.hex"},
          {"--fail-file", "--help", "a.hex"}}) { // --help: the name of the fail file
        const auto line = parse(words);
        const run_options& options = line->options;
        EXPECT_EQ(options.action, command_action::usage_error);
        // No single word is to blame, so there is nothing to name: the error stays empty and
        // action alone reports the refusal.
        EXPECT_EQ(options.error, "");
    }
}

// With --gang every operand after the source is a destination, in the order given.
TEST(options, gang_takes_every_later_operand_as_a_destination)
{
    using prefixes = std::vector<std::string_view>;
    // After the source, a word that is no known option counts as a destination, as -x does. In "d/
    // -- -v --" the first "--" is dropped, then -v and the second "--" are destinations; in "-cg
    // -- a.hex -d/ --" the first one comes before the source, so the last is kept as well.
    const std::vector<std::pair<std::vector<std::string>, prefixes>> cases = {
        {{"--gang", "a.hex", "E:\\", "F:\\", "G:\\"}, {"E:\\", "F:\\", "G:\\"}},
        {{"-g", "a.hex", "d/"}, {"d/"}},
        {{"-cg", "--", "a.hex", "-d/", "--"}, {"-d/", "--"}},
        {{"-g", "a.hex", "d/", "-x"}, {"d/", "-x"}},
        {{"-g", "a.hex", "d/", "--", "-v", "--"}, {"d/", "-v", "--"}},
    };
    for (const auto& [words, destinations] : cases) {
        const auto line = parse(words);
        const run_options& options = line->options;
        ASSERT_EQ(options.action, command_action::transfer) << words[0];
        // verbose is expected false to show that a -v placed after "--" was taken as a destination
        // and did not also act as the option.
        EXPECT_EQ(std::tie(options.gang, options.verbose, options.prefixes),
                  std::make_tuple(true, false, destinations));
        EXPECT_STREQ(options.source, "a.hex");
    }
}

} // namespace
