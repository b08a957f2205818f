// The file of serial numbers: its one line (the next number, and the last one allowed), read and
// written back in the base it was read in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A whole number from 0 to 2^64 - 1 in decimal digits, or in hexadecimal after 0x or 0X; nothing
// for any other text (empty, signed, with blanks, too large).
std::optional<std::uint64_t> parse_whole_number(std::string_view text);

struct serial_line {
    std::uint64_t next = 0;
    bool hex = false;      // the next number was written in hexadecimal
    std::string last_text; // the last number as it was written; "" when there is none
    std::optional<std::uint64_t> last;
};

// Reads the file's contents: one line, the next number and, after blanks, optionally the last,
// blanks after them and the line end (LF or CR LF) optional. Nothing for anything else.
std::optional<serial_line> parse_serial_line(std::string_view contents);

// The line with `next` as its next number, in the base the next number was read in (upper-case
// digits after 0x), and the last number as it was; with a line feed.
std::string serial_line_text(const serial_line& line, std::uint64_t next);
