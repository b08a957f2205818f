// A board's serial number in its image: where --serial puts it (address, size, form), its bytes,
// the records of a source that hold them, and those records rewritten with the number.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How the number is written: binary least significant byte first, most significant first, or
// ASCII decimal digits zero-padded on the left.
enum class serial_format { le, be, dec };

struct serial_field {
    std::uint32_t address = 0; // the absolute address of its first byte
    unsigned bytes = 4;        // 1 to 8, or 1 to 20 for dec
    serial_format format = serial_format::le;
};

// Reads --serial's value, ADDRESS[,BYTES[,FORMAT]]: ADDRESS and BYTES in decimal or 0x hex,
// FORMAT le, be or dec, the number's last byte at 0xFFFFFFFF at most. Nothing for a bad value.
std::optional<serial_field> parse_serial_field(std::string_view text);

// The most bytes a number takes.
inline constexpr unsigned most_serial_bytes = 20;
using serial_bytes = std::array<unsigned char, most_serial_bytes>;

// True when `number` can be written in the field's bytes.
bool serial_fits(const serial_field& field, std::uint64_t number);

// The largest number that can be written in the field's bytes.
std::uint64_t largest_serial(const serial_field& field);

// The number's bytes in the field's form, the first at the field's address (field.bytes of them);
// the number must fit.
serial_bytes bytes_of_serial(const serial_field& field, std::uint64_t number);

// A data record of the source that holds bytes of the number: which record it is (counted from 0
// as the chunking counts them, every run of characters other than white space), its text, and
// for each of its data bytes the index of the number's byte it takes, or -1.
struct serial_record {
    std::uint64_t index = 0;
    std::string text;
    std::vector<int> number_byte; // one for each data byte of the record
};

// Finds the records that hold the number's addresses, streamed over the source's bytes in pieces
// of any size: a data record's address is its own after the last extended segment (type 02) or
// linear (type 04) address record. Stops at the end record. A record that would be rewritten must
// be well formed with a right checksum: the first that is not is the error, told as the image
// check tells it.
struct serial_locator {
    serial_field field;
    std::uint64_t records = 0;    // records seen so far
    std::uint64_t line = 1;       // the line being read
    std::uint64_t line_start = 0; // offset of its first byte
    std::uint64_t offset = 0;     // bytes fed so far
    char last = '\0';             // the last byte fed
    std::string partial;          // the record being read, at most one character too long
    std::uint64_t partial_offset = 0;
    std::uint64_t partial_line = 1;
    std::uint64_t partial_line_start = 0;
    bool ended = false;     // the end record was read
    std::uint32_t base = 0; // from the last type 04, or the segment's from type 02
    bool segmented = false; // the base is a segment's (type 02): offsets wrap at 64 KiB
    std::vector<serial_record> found;
    std::string error; // "Enregistrement invalide ligne N : REASON" for a damaged record
};

void locate_bytes(serial_locator& locator, std::string_view bytes);
void locate_end(serial_locator& locator);

// After locate_end: the first address of the number that no record holds; nothing when every one
// is held.
std::optional<std::uint32_t> missing_serial_address(const serial_locator& locator);

// `Numero de serie hors de l'image : 0xXXXXXXXX`.
std::string serial_missing_message(std::uint32_t address);

// The record with the number's bytes in their places and its checksum made anew; every other
// character as it was.
std::string rewrite_record(const serial_record& record, const serial_bytes& bytes);

// The records of a chunk's text (one record to a line, as the chunking writes them) that hold the
// number, rewritten with its bytes: `first` is the index of the chunk's first record. False, with
// the text left as it was, when a record is not where it should be.
bool patch_chunk(std::string& text, std::uint64_t first, const std::vector<serial_record>& records,
                 const serial_bytes& bytes);
