// The simulated board's flash: a sparse image of 32-bit addresses, programmed from Intel HEX files
// one after the other, and written out as a binary from its lowest programmed address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Bytes are kept in pages of this many; a byte never programmed reads as 0, as a hole of a binary
// file does.
inline constexpr std::uint32_t flash_page_size = 4096;

struct flash_image {
    std::map<std::uint32_t, std::vector<std::uint8_t>> pages; // by page number
    std::uint64_t lowest = 0;                                 // programmed range, when any
    std::uint64_t highest = 0;
    bool programmed = false;
    // The base of the addresses, from the last type 02 or 04 record: a file goes on from the one
    // before it, since a chunk does not repeat them.
    std::uint64_t upper = 0;
    bool ended = false; // the end record has been taken
};

// What taking one file gave: its records, the range of addresses its data went to, and why it was
// refused (empty when it was not).
struct file_outcome {
    std::size_t records = 0;
    std::uint64_t lowest = 0;
    std::uint64_t highest = 0;
    bool programmed = false;
    bool end_record = false;
    std::string refusal;
};

// The records of a file: its lines that are not blank.
std::size_t count_records(std::string_view text);

// Programs the records of a file, one after the other. A file of more than max_records records is
// refused before anything is programmed; a bad record, a record after the end record or an
// address past 4 GiB stops the file there, with what came before it programmed.
file_outcome program_file(flash_image& flash, std::string_view text, std::size_t max_records);

// Writes the bytes from the lowest programmed address to the highest to the file at path.
bool write_image(const flash_image& flash, const std::string& path);
