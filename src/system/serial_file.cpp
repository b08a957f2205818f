// The file of serial numbers' line, read and written: pure, so that it is tested on any system.
#include "system/serial_file.hpp"

#include <algorithm>
#include <limits>

namespace
{

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

// The whole text must be digits of one base: a sign, a blank or a stray letter gives nothing, and
// zeros on the left are accepted.
std::optional<std::uint64_t> parse_whole_number(std::string_view text)
{
    // A bare "0x" is too short to count as hexadecimal, so it is read as decimal and refused at
    // its x.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string_view digits = hex ? text.substr(2) : text;
    if (digits.empty())
        return std::nullopt;
    const std::uint64_t base = hex ? 16 : 10;
    std::uint64_t value = 0;
    for (const char c : digits) {
        std::uint64_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<std::uint64_t>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            digit = static_cast<std::uint64_t>(c - 'a') + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = static_cast<std::uint64_t>(c - 'A') + 10;
        else
            return std::nullopt;
        // Tested before multiplying, since the product could wrap unnoticed: after
        // 1844674407370955161 a decimal 5 still fits (2^64 - 1), a 6 does not.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base)
            return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

std::optional<serial_line> parse_serial_line(std::string_view contents)
{
    // Only one line end goes; a second line feed stays in the text and makes a number fail to
    // parse.
    if (contents.ends_with('\n'))
        contents.remove_suffix(contents.ends_with("\r\n") ? 2 : 1);
    // With the blanks at the end gone, a blank found below must have a last number after it.
    while (!contents.empty() && is_blank(contents.back()))
        contents.remove_suffix(1);
    const auto blank = [](std::string_view text) {
        std::size_t at = 0;
        while (at < text.size() && is_blank(text[at]))
            ++at;
        return at;
    };
    // npos is the largest size, so the minimum is the first blank of either kind, or npos when
    // there is none. A line that starts with a blank gives an empty number, which is refused.
    const std::size_t next_end = std::min(contents.find(' '), contents.find('\t'));
    serial_line line;
    const std::string_view next = contents.substr(0, next_end);
    const auto value = parse_whole_number(next);
    if (!value)
        return std::nullopt;
    line.next = *value;
    line.hex = next.size() > 2 && (next[1] == 'x' || next[1] == 'X');
    // The prefix is not counted: 0x00FF has width 4, 007 has width 3.
    line.width = line.hex ? next.size() - 2 : next.size();
    if (next_end == std::string_view::npos)
        return line;
    std::string_view rest = contents.substr(next_end);
    rest.remove_prefix(blank(rest));
    const auto last = parse_whole_number(rest);
    if (!last)
        return std::nullopt;
    line.last = *last;
    line.last_text = std::string(rest);
    return line;
}

std::string serial_line_text(const serial_line& line, std::uint64_t next)
{
    std::string text;
    if (line.hex) {
        constexpr std::string_view digits = "0123456789ABCDEF";
        std::string reversed;
        // The digits come lowest first, and the body runs once even for 0, which needs its one
        // digit.
        do {
            reversed += digits[next % 16];
            next /= 16;
        } while (next != 0);
        text = std::string(reversed.rbegin(), reversed.rend());
    } else {
        text = std::to_string(next);
    }
    // The zeros go in before the prefix: with width 4, 256 becomes 0100, then 0x0100. A number
    // longer than the width is kept whole.
    if (text.size() < line.width)
        text.insert(0, line.width - text.size(), '0');
    if (line.hex)
        text.insert(0, "0x");
    if (!line.last_text.empty())
        text += ' ' + line.last_text;
    return text + '\n';
}

bool serial_numbers_left(const serial_line& line, std::uint64_t count, std::uint64_t most)
{
    // The order of the tests keeps both subtractions from wrapping. With next 8 and limit 10, a
    // count of 3 passes (2 <= 2) and 4 fails.
    const std::uint64_t limit = std::min(most, line.last.value_or(most));
    // The next number after them must be written back, so the very last of 2^64 is never given.
    return count > 0 && line.next <= limit && count - 1 <= limit - line.next &&
           line.next + count != 0;
}
