// The rules of /bin/sh (with cp, rm and sync) and of cmd.exe (with its built-in copy and del):
// the prefixes each takes, quoting, and the command lines. Pure, so both are tested anywhere.
#include "system/shell.hpp"

#include "system/text_format.hpp"

#include <algorithm>

namespace
{

// POSIX: words made only of these characters mean the same to /bin/sh quoted or not (an empty
// word needs its quotes to stay a word).
bool posix_plain(std::string_view word)
{
    constexpr std::string_view safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789_@%+=:,./-";
    return !word.empty() && word.find_first_not_of(safe) == std::string_view::npos;
}

std::string posix_quote(std::string_view word)
{
    if (posix_plain(word))
        return std::string(word);
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Windows: cmd splits words at blanks and at the character U+00FF (which it was given for byte
// 0xFF, a blank in the OEM code page; here in UTF-8, as every name is held), and acts on these
// characters outside double quotes; an empty word needs its quotes to stay a word. Every other
// character, whatever its code, is a letter to cmd.
std::string windows_quote(std::string_view word)
{
    constexpr std::string_view y_diaeresis = "\xc3\xbf";
    if (!word.empty() && word.find_first_of(" &()[]{}^=;'+,`~") == std::string_view::npos &&
        word.find(y_diaeresis) == std::string_view::npos)
        return std::string(word);
    std::string quoted;
    quoted.reserve(word.size() + 2);
    quoted += '"';
    quoted += word;
    quoted += '"';
    return quoted;
}

// Windows: characters that no double quotes keep cmd or copy from acting on, or that no folder
// name holds.
bool windows_allowed(std::string_view prefix)
{
    return std::ranges::none_of(prefix, [](char c) {
        return is_control(c) || std::string_view("\"%!*?<>|/").find(c) != std::string_view::npos;
    });
}

// Writes back to the device what the file system still holds of `path`, so that a command has
// really reached a removable drive when it returns.
std::string posix_sync(std::string_view path)
{
#ifdef __linux__
    return " && sync -f -- " + posix_quote(path);
#else
    (void)path;
    return " && sync";
#endif
}

// What separates folder names: '/' for /bin/sh; a backslash, '/' or a drive's ':' for cmd.
std::string_view separators_of(shell_kind shell)
{
    return shell == shell_kind::posix ? "/" : "\\/:";
}

} // namespace

bool prefix_allowed(std::string_view prefix, shell_kind shell)
{
    if (prefix.empty())
        return false;
    return shell == shell_kind::posix || windows_allowed(prefix);
}

bool ends_with_separator(std::string_view prefix, shell_kind shell)
{
    return !prefix.empty() && separators_of(shell).find(prefix.back()) != std::string_view::npos;
}

bool is_plain_name(std::string_view name, shell_kind shell)
{
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(separators_of(shell)) == std::string_view::npos;
}

std::string_view folder_of(std::string_view path, shell_kind shell)
{
    const auto last = path.find_last_of(separators_of(shell));
    return last == std::string_view::npos ? std::string_view(".") : path.substr(0, last + 1);
}

std::string quote_operand(std::string_view operand, shell_kind shell)
{
    return shell == shell_kind::posix ? posix_quote(operand) : windows_quote(operand);
}

std::string closing_quote_advice(std::string_view prefix, shell_kind shell)
{
    if (shell != shell_kind::windows || !prefix.ends_with('"'))
        return "";
    std::string_view meant = prefix.substr(0, prefix.size() - 1);
    if (meant.ends_with('\\'))
        meant.remove_suffix(1);
    const std::string folder(meant);
    return R"(Un \ juste avant le " final le garde dans le nom : ecrivez ")" + folder +
           R"("\ ou ")" + folder + R"(\\")";
}

std::string send_command(std::string_view file, std::string_view prefix, shell_kind shell)
{
    const std::string source = quote_operand(file, shell);
    const std::string target = quote_operand(prefix, shell);
    if (shell == shell_kind::windows)
        return "copy " + source + " " + target;
    return "cp -- " + source + " " + target + posix_sync(prefix);
}

std::string remove_command(std::string_view staged_copy, shell_kind shell)
{
    const std::string target = quote_operand(staged_copy, shell);
    if (shell == shell_kind::windows)
        return "del " + target + " ";
    return "rm -f -- " + target + posix_sync(folder_of(staged_copy, shell_kind::posix));
}
