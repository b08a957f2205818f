// The file of serial numbers: its one line (the next number, and the last one allowed), read and
// written back in the base it was read in.
#pragma once

#include <cstddef>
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
    std::size_t width = 1; // how many digits it was written with (zeros on the left kept)
    std::string last_text; // the last number as it was written; "" when there is none
    std::optional<std::uint64_t> last;
};

// Reads the file's contents: one line, the next number and, after blanks, optionally the last,
// blanks after them and the line end (LF or CR LF) optional. Nothing for anything else.
std::optional<serial_line> parse_serial_line(std::string_view contents);

// The line with `next` as its next number, in the base the next number was read in (upper-case
// digits after 0x), with at least as many digits, and the last number as it was; with a line
// feed.
std::string serial_line_text(const serial_line& line, std::uint64_t next);

// The file's line, read by its name (a file of more than a line's few characters is no such
// file); nothing when it can't be read or holds anything else.
std::optional<serial_line> read_serial_file(const char* name);

// How taking numbers from the file went.
enum class serial_reservation {
    reserved, // `count` numbers from `first` on are this run's, the file's next number past them
    invalid,  // the file can't be read or written, its line is no such line, or it can't be locked
    run_out,  // the numbers would pass the last one, or `most`
    stopped,  // a stop signal came while another run held the lock
};

// Takes `count` numbers (at least one) from the file, none of them above `most`: under an
// exclusive lock on NAME.lock beside it (made when missing, never removed), awaited until a stop
// signal comes, the file is read by its name, the next number is written to a new file in the same
// folder, flushed to the disk, renamed over the file, and the folder flushed, before it returns.
serial_reservation reserve_serial_numbers(const char* name, std::uint64_t count, std::uint64_t most,
                                          std::uint64_t& first);

// The numbers of a line that are left, from its next one, `most` the largest that fits: true when
// `count` of them are, with the next number after them still one to write.
bool serial_numbers_left(const serial_line& line, std::uint64_t count, std::uint64_t most);
