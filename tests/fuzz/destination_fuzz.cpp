// Fuzz target for the destination layer: any bytes as the prefix, under the rules of both
// interpreters. A prefix is refused only for a reason, and the command lines built for an accepted
// one read back, as each interpreter splits them, as exactly the words they are meant to be.
#include "run/destination.hpp"
#include "system/shell.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace
{

[[noreturn]] void report(const char* what, std::string_view line)
{
    std::fprintf(stderr, "destination: %s: [%.*s]\n", what, static_cast<int>(line.size()),
                 line.data());
    std::abort();
}

bool is_control(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

// POSIX: characters that /bin/sh takes literally in a word, wherever they stand in it.
bool sh_literal(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f &&
           std::string_view("|&;<>()$`\\\"'*?[]{}#~!^").find(c) == std::string_view::npos;
}

struct sh_token {
    std::string text;
    bool is_operator = false;
    bool operator==(const sh_token&) const = default;
};

// Splits a line the way /bin/sh does, for the forms that quoting produces: literal characters,
// single-quoted text, a backslash before one character, blanks between words and the && operator.
// Anything else the shell would act on makes the line unreadable.
std::optional<std::vector<sh_token>> sh_words(std::string_view line)
{
    std::vector<sh_token> words;
    std::size_t at = 0;
    while (at < line.size()) {
        if (line[at] == ' ') {
            ++at;
        } else if (line.substr(at, 3) == "&& ") {
            words.push_back({"&&", true});
            at += 2;
        } else {
            std::string word;
            while (at < line.size() && line[at] != ' ') {
                const char c = line[at];
                if (c == '\'') {
                    const std::size_t close = line.find('\'', at + 1);
                    if (close == std::string_view::npos)
                        return std::nullopt;
                    word.append(line.substr(at + 1, close - at - 1));
                    at = close + 1;
                } else if (c == '\\' && at + 1 < line.size() && line[at + 1] != '\n') {
                    word += line[at + 1];
                    at += 2;
                } else if (sh_literal(c)) {
                    word += c;
                    ++at;
                } else {
                    return std::nullopt;
                }
            }
            words.push_back({word, false});
        }
    }
    return words;
}

// What follows a command on POSIX to write the destination back to the device.
std::vector<sh_token> sync_words(const std::string& folder)
{
#ifdef __linux__
    return {{"&&", true}, {"sync"}, {"-f"}, {"--"}, {folder}};
#else
    (void)folder;
    return {{"&&", true}, {"sync"}};
#endif
}

// The folder that a remove line syncs holds the staged copy: it is the staged copy's path up to
// and including a '/' with no other '/' after it, or "." when the path has none.
bool holds(std::string_view folder, std::string_view staged)
{
    if (folder == ".")
        return staged.find('/') == std::string_view::npos;
    return folder.ends_with('/') && staged.starts_with(folder) &&
           staged.substr(folder.size()).find('/') == std::string_view::npos;
}

void check_posix(const std::string& prefix)
{
    if (!prefix_allowed(prefix, shell_kind::posix)) {
        if (!prefix.empty())
            report("posix refuses a prefix", prefix);
        return;
    }
    const std::string send = send_command("fic1.hex", prefix, shell_kind::posix);
    std::vector<sh_token> expected = {{"cp"}, {"--"}, {"fic1.hex"}, {prefix}};
    std::ranges::move(sync_words(prefix), std::back_inserter(expected));
    if (sh_words(send) != expected)
        report("send line does not read back", send);

    const std::string staged = staged_copy_path(prefix);
    const std::string remove = remove_command(staged, shell_kind::posix);
    const auto words = sh_words(remove);
    if (!words || words->size() < 4)
        report("remove line does not read back", remove);
    expected = {{"rm"}, {"-f"}, {"--"}, {staged}};
    const std::string folder = words->back().text;
    std::ranges::move(sync_words(folder), std::back_inserter(expected));
    if (*words != expected)
        report("remove line does not read back", remove);
#ifdef __linux__
    if (!holds(folder, staged))
        report("remove line syncs another folder", remove);
#endif
}

// Windows: characters that no quoting keeps cmd from acting on (% and ! expand inside double
// quotes, control characters end or split the line, a double quote ends the quoting, / starts a
// switch of copy), and the ones no file name holds.
bool windows_unsafe(char c)
{
    return is_control(c) || std::string_view("%!\"/*?<>|").find(c) != std::string_view::npos;
}

// Splits a line the way cmd splits the arguments of its built-in copy and del: words between
// delimiters outside double quotes (blanks, commas, semicolons, equal signs, and the character
// U+00FF, here in UTF-8), the quotes removed. Anything that cmd or copy acts on makes the line
// unreadable: an unsafe character anywhere, and outside quotes & | < > ^ ( ) and + (which joins
// files for copy).
std::optional<std::vector<std::string>> cmd_words(std::string_view line)
{
    constexpr std::string_view delimiters = " ,;=";
    constexpr std::string_view y_diaeresis = "\xc3\xbf";
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    bool quoted = false;
    for (std::size_t at = 0; at < line.size(); ++at) {
        const char c = line[at];
        const bool blank = delimiters.find(c) != std::string_view::npos ||
                           line.substr(at, y_diaeresis.size()) == y_diaeresis;
        if (c == '"') {
            quoted = !quoted;
            in_word = true;
        } else if (windows_unsafe(c) ||
                   (!quoted && std::string_view("&|<>^()+").find(c) != std::string_view::npos)) {
            return std::nullopt;
        } else if (!quoted && blank) {
            if (in_word)
                words.push_back(word);
            word.clear();
            in_word = false;
            at += c == y_diaeresis.front() ? y_diaeresis.size() - 1 : 0;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quoted)
        return std::nullopt;
    if (in_word)
        words.push_back(word);
    return words;
}

void check_windows(const std::string& prefix)
{
    if (!prefix_allowed(prefix, shell_kind::windows)) {
        if (!prefix.empty() && std::ranges::none_of(prefix, windows_unsafe))
            report("windows refuses a prefix it can be given", prefix);
        return;
    }
    const std::string send = send_command("fic1.hex", prefix, shell_kind::windows);
    if (!send.starts_with("copy fic1.hex ") ||
        cmd_words(send) != std::vector<std::string>{"copy", "fic1.hex", prefix})
        report("send line does not read back", send);
    const std::string staged = staged_copy_path(prefix);
    const std::string remove = remove_command(staged, shell_kind::windows);
    if (!remove.starts_with("del ") || !remove.ends_with(' ') ||
        cmd_words(remove) != std::vector<std::string>{"del", staged})
        report("remove line does not read back", remove);
}

} // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the entry libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The prefix is a command-line argument: it ends at the first NUL.
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string prefix = input.substr(0, input.find('\0'));
    check_posix(prefix);
    check_windows(prefix);
    return 0;
}
