// The image check: judges the records of an Intel HEX source against the format's rules, streamed
// over its raw bytes in pieces of any size, in a fixed amount of memory. It only reads.
#pragma once

#include "image/characters.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

// The longest valid record: the start code, 255 data bytes and 5 bytes of fields, in digits.
inline constexpr std::size_t max_record_length = 11 + 2 * 255;

// A record is a run of characters other than white space, as the chunking takes it; white space
// around records (blank lines, blanks, CR LF line ends) never reaches the board. Lines are counted
// from 1 at each line end: a line feed, a carriage return, or the two as CR LF.
struct image_check {
    scan_path scan = fastest_scan_path();
    std::uint64_t offset = 0;     // bytes fed so far
    std::uint64_t line = 1;       // the line being read
    std::uint64_t line_start = 0; // offset of its first byte
    std::uint64_t records = 0;    // valid records so far, up to and including the end record
    std::uint64_t end_line = 0;   // the line of the end record, 0 until it is read
    char last = '\0';             // the last byte fed (a CR there and a LF next are one line end)

    // The start of a record that the end of a piece cut: at most one character more than a valid
    // record, which is enough to judge it.
    std::array<char, max_record_length + 1> partial{};
    std::size_t partial_length = 0;
    std::uint64_t partial_offset = 0; // offset of its first character

    // The first error: the line that holds it, the offset of that line's start, and why. For a
    // missing end record (no reason) they are the source's last line and its size.
    bool failed = false;
    bool missing_end = false;
    std::uint64_t error_line = 0;
    std::uint64_t error_offset = 0;
    std::string reason;

    bool stopped = false; // check_file was stopped before the end
};

// What is wrong with a record, in the order its characters are read: the start code, the digits,
// the length, the type, the byte count of the type, the checksum. Empty for a valid record.
// `record` holds the record's characters, or its first max_record_length + 1 for a longer one;
// `column` is the column of its first character in its line, from 1.
std::string record_fault(std::string_view record, std::uint64_t column);

// Judges the next raw bytes of the source. Once an error is found, later bytes change nothing.
void check_bytes(image_check& check, std::string_view bytes);

// The source has ended: judges its last record, then notes a missing end record as the error.
void check_end(image_check& check);

bool check_failed(const image_check& check);

// `Enregistrement invalide ligne N : REASON`, or `Pas d'enregistrement de fin dans NAME`; empty
// while the check has found no error.
std::string check_message(const image_check& check, std::string_view source_name);

// Reads the open file from where it stands to its end through check_bytes, in blocks of 64 KiB
// (check_end is left to the caller); after each block, `go_on(offset)` (when given) is told how
// far it read, and stops the check by giving false. False on a read error or a stop: the check
// then has no verdict (check_stopped tells a stop).
bool check_file(std::FILE* file, image_check& check,
                const std::function<bool(std::uint64_t)>& go_on = {});

// True when go_on stopped check_file.
bool check_stopped(const image_check& check);
