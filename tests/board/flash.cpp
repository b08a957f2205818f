// The simulated board's flash: Intel HEX records decoded, checked and programmed into a sparse
// image, and the image written out as a binary.
#include "flash.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <numeric>

namespace
{

// Turns the text of an Intel HEX file into bytes of a sparse, paged flash image, and writes that
// image out as one flat binary. Programming counts the records first, then decodes and applies
// them line by line, stopping at the first one refused. The upper address, the end flag and the
// programmed range live in the flash image, so they carry over from one file to the next, while
// each file's outcome holds only its own range and refusal. Refusals travel as text, empty meaning
// success.
struct record {
    std::uint8_t type = 0;
    std::uint16_t offset = 0;
    std::vector<std::uint8_t> data;
};

// The byte written as two hexadecimal digits at text[at], or -1.
int hex_byte(std::string_view text, std::size_t at)
{
    unsigned value = 0;
    const char* const first = text.data() + at;
    const auto [end, error] = std::from_chars(first, first + 2, value, 16);
    // Checking where parsing stopped rejects a pair like "1G", which from_chars alone would accept
    // as 1.
    return error == std::errc() && end == first + 2 ? static_cast<int>(value) : -1;
}

// Decodes one line into a record; returns why it is not a valid record, or an empty text.
std::string decode_record(std::string_view line, record& out)
{
    // The shortest record is the colon and five bytes (count, two of address, type, checksum), 11
    // characters. Whole bytes after the colon make the length odd, so hex_byte always has two
    // characters to read.
    if (line.size() < 11 || line[0] != ':' || line.size() % 2 == 0)
        return "not a record";
    std::vector<std::uint8_t> bytes;
    unsigned sum = 0;
    for (std::size_t at = 1; at < line.size(); at += 2) {
        const int byte = hex_byte(line, at);
        if (byte < 0)
            return "not hexadecimal";
        bytes.push_back(static_cast<std::uint8_t>(byte));
        sum += static_cast<unsigned>(byte);
    }
    if (std::size_t{bytes[0]} != bytes.size() - 5)
        return "byte count does not match";
    // The checksum byte is part of the sum, so a good record adds up to a multiple of 256:
    // ":00000001FF" gives 1 + 255 = 256.
    if (sum % 256 != 0)
        return "bad checksum";
    out.type = bytes[3];
    out.offset = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
    out.data.assign(bytes.begin() + 4, bytes.end() - 1);
    constexpr std::size_t data_size[] = {0, 0, 2, 4, 2, 4}; // by type; type 00 takes any size
    // Must come before the table lookup below, which has entries for types 0 to 5 only.
    if (out.type > 5)
        return "unknown record type";
    if (out.type != 0 && out.data.size() != data_size[out.type])
        return "bad length for its type";
    return "";
}

std::uint64_t big_endian(const std::vector<std::uint8_t>& data)
{
    return std::accumulate(
        data.begin(), data.end(), std::uint64_t{0},
        [](std::uint64_t value, std::uint8_t byte) { return value << 8 | byte; });
}

void program_byte(flash_image& flash, std::uint32_t address, std::uint8_t value)
{
    // Indexing creates a missing page empty; it is then filled with zeros, the same value
    // write_image gives to pages that were never touched.
    std::vector<std::uint8_t>& page = flash.pages[address / flash_page_size];
    if (page.empty())
        page.resize(flash_page_size);
    page[address % flash_page_size] = value;
}

void widen(std::uint64_t& lowest, std::uint64_t& highest, bool& any, std::uint64_t first,
           std::uint64_t last)
{
    // While any is false the old bounds mean nothing and are replaced, so any is set last.
    lowest = any && lowest < first ? lowest : first;
    highest = any && highest > last ? highest : last;
    any = true;
}

// Takes one record; returns why it was refused, or an empty text.
std::string take_record(flash_image& flash, const record& r, file_outcome& outcome)
{
    if (flash.ended)
        return "record after the end record";
    // Type 2 shifts by 4 (0x1000 gives 0x10000), type 4 by 16 (0x0800 gives 0x08000000). Types 3
    // and 5 are accepted without effect.
    if (r.type == 1)
        flash.ended = true;
    else if (r.type == 2)
        flash.upper = big_endian(r.data) << 4;
    else if (r.type == 4)
        flash.upper = big_endian(r.data) << 16;
    if (r.type != 0 || r.data.empty())
        return "";
    const std::uint64_t first = flash.upper + r.offset;
    const std::uint64_t last = first + r.data.size() - 1;
    // Checked in 64 bits before any byte is stored, so a refused record leaves no part of itself
    // in the flash.
    if (last > UINT32_MAX)
        return "address past 4 GiB";
    for (std::size_t i = 0; i < r.data.size(); ++i)
        program_byte(flash, static_cast<std::uint32_t>(first + i), r.data[i]);
    widen(flash.lowest, flash.highest, flash.programmed, first, last);
    widen(outcome.lowest, outcome.highest, outcome.programmed, first, last);
    return "";
}

// Calls take(line, number) for each line that is not blank, its CR dropped, until take returns
// false.
template <typename F> void for_each_record(std::string_view text, F take)
{
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Blank lines are counted too, so the number in a refusal matches the line in the file.
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!line.empty() && !take(line, number))
            return;
    }
}

} // namespace

std::size_t count_records(std::string_view text)
{
    std::size_t records = 0;
    for_each_record(text, [&records](std::string_view, std::size_t) {
        ++records;
        return true;
    });
    return records;
}

file_outcome program_file(flash_image& flash, std::string_view text, std::size_t max_records)
{
    file_outcome outcome;
    outcome.records = count_records(text);
    if (outcome.records == 0) {
        outcome.refusal = "no record";
        return outcome;
    }
    // Refused before the flash is touched; a refusal further down leaves the earlier records
    // programmed.
    if (outcome.records > max_records) {
        outcome.refusal =
            std::to_string(outcome.records) + " records, more than " + std::to_string(max_records);
        return outcome;
    }
    for_each_record(text, [&](std::string_view line, std::size_t number) {
        record r;
        std::string why = decode_record(line, r);
        if (why.empty())
            why = take_record(flash, r, outcome);
        if (!why.empty())
            outcome.refusal = "line " + std::to_string(number) + ": " + why;
        outcome.end_record = outcome.end_record || (why.empty() && r.type == 1);
        return why.empty();
    });
    return outcome;
}

bool write_image(const flash_image& flash, const std::string& path)
{
    std::FILE* const file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const std::vector<std::uint8_t> blank(flash_page_size);
    bool written = true;
    // The 64-bit address lets the loop end even when highest is 0xFFFFFFFF. With nothing
    // programmed the file is left empty.
    for (std::uint64_t address = flash.lowest; flash.programmed && address <= flash.highest;) {
        const auto page = flash.pages.find(static_cast<std::uint32_t>(address / flash_page_size));
        const std::vector<std::uint8_t>& bytes = page == flash.pages.end() ? blank : page->second;
        const std::uint64_t from = address % flash_page_size;
        // Stops at the page's end or just past highest: if highest is address + 3, four bytes are
        // written.
        const std::uint64_t to =
            std::min<std::uint64_t>(flash_page_size, from + flash.highest - address + 1);
        written = written && std::fwrite(bytes.data() + from, 1, to - from, file) == to - from;
        address += to - from;
    }
    // Closing comes first so that it happens even after a failed write, and its own failure counts
    // as well.
    return std::fclose(file) == 0 && written;
}
