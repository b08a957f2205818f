// Record chunking. A record is a run of characters other than white space, of any length: it is
// streamed through a fixed block in pieces, and only its first nine characters are kept.
#include "chunking.hpp"

#include "platform.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace
{

// White space as the C locale has it: blank, tab, line feed, vertical tab, form feed, return.
bool is_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The eight characters at `at` as one number, the first of them in its lowest byte.
std::uint64_t load_word(const char* at)
{
    const auto byte = [at](unsigned i) {
        return std::uint64_t{static_cast<unsigned char>(at[i])} << (8U * i);
    };
    return byte(0) | byte(1) | byte(2) | byte(3) | byte(4) | byte(5) | byte(6) | byte(7);
}

// The first blank or control character of [from, end) (one below '!'), or `end`. Eight characters
// are looked at a time: of a word, only the bytes below '!' get their top bit set by subtracting
// '!' from each byte while it was clear, and the lowest of these bits is exact (no borrow reaches
// the first such byte).
const char* find_blank_or_control(const char* from, const char* end)
{
    constexpr std::uint64_t ones = 0x0101010101010101U;
    for (auto words = static_cast<std::size_t>(end - from) / 8; words > 0; --words, from += 8) {
        const std::uint64_t word = load_word(from);
        const std::uint64_t below = (word - ones * '!') & ~word & ones * 0x80U;
        if (below != 0)
            return from + std::countr_zero(below) / 8;
    }
    while (from != end && static_cast<unsigned char>(*from) > ' ')
        ++from;
    return from;
}

// The first white space character of [from, end), or `end`. The other control characters belong to
// records like any other character.
const char* find_space(const char* from, const char* end)
{
    for (;; ++from) {
        from = find_blank_or_control(from, end);
        if (from == end || is_space(static_cast<unsigned char>(*from)))
            return from;
    }
}

bool refill(source_stream& source)
{
    source.block_offset += source.end;
    source.begin = 0;
    source.end = std::fread(source.block.data(), 1, source.block.size(), source.file);
    if (source.on_read && source.end > 0)
        source.on_read(std::string_view(source.block.data(), source.end));
    return source.end > 0;
}

// The chunk being written: how many records it holds, and the record being copied into it.
struct chunk_state {
    std::size_t count = 0;      // records copied whole
    std::size_t length = 0;     // characters copied of the record being copied
    std::array<char, 9> head{}; // the first of them
};

// Notes that `size` more characters of the record being copied, starting at `from`, have been
// copied, and keeps the first nine of the record.
void add_characters(chunk_state& chunk, const char* from, std::size_t size)
{
    if (chunk.length < chunk.head.size())
        std::memcpy(chunk.head.data() + chunk.length, from,
                    std::min(size, chunk.head.size() - chunk.length));
    chunk.length += size;
}

// Counts the record being copied as copied whole and tells how the chunk stands then: complete
// after the end record or at the limit, and otherwise ready for more (source_exhausted, should the
// source end there).
chunk_result end_of_record(chunk_state& chunk)
{
    const std::string_view head(chunk.head.data(), std::min(chunk.length, chunk.head.size()));
    chunk.length = 0;
    if (is_end_record(head))
        return chunk_result::end_record;
    return ++chunk.count == chunk_record_limit ? chunk_result::record_limit
                                               : chunk_result::source_exhausted;
}

// What one pass over the block left: how the chunk stands, and how many characters from the
// block's unread start on are to be written.
struct block_pass {
    chunk_result outcome;
    std::size_t size;
};

// Copies records from the unread part of the block until the chunk is complete or the block is
// used up. The records are moved down over the white space between them, each followed by one line
// end, so that what the block yields lies at its unread start (a source whose records are each
// followed by one line feed stays as it is).
block_pass compact_block(source_stream& source, chunk_state& chunk)
{
    char* const start = source.block.data() + source.begin;
    const char* const end = source.block.data() + source.end;
    const char* read = start;
    char* write = start;
    chunk_result outcome = chunk_result::source_exhausted;
    while (read != end && outcome == chunk_result::source_exhausted) {
        const char* const space = find_space(read, end);
        const auto size = static_cast<std::size_t>(space - read);
        add_characters(chunk, read, size);
        if (write != read)
            std::memmove(write, read, size);
        write += size;
        read = space;
        if (read != end) {
            ++read;
            if (chunk.length > 0) {
                *write++ = '\n';
                outcome = end_of_record(chunk);
            }
        }
    }
    source.begin = static_cast<std::size_t>(read - source.block.data());
    return {outcome, static_cast<std::size_t>(write - start)};
}

// Copies records from the source into the chunk file until the chunk is complete or the source
// has no further record; what each block yields is written at once.
chunk_result copy_records(source_stream& source, std::FILE* file)
{
    chunk_state chunk;
    for (;;) {
        if (source.begin == source.end && !refill(source)) {
            if (chunk.length == 0)
                return chunk_result::source_exhausted;
            // The source ends in the middle of its last record.
            if (std::fputc('\n', file) == EOF)
                return chunk_result::write_failed;
            return end_of_record(chunk);
        }
        const char* const start = source.block.data() + source.begin;
        const block_pass pass = compact_block(source, chunk);
        if (std::fwrite(start, 1, pass.size, file) != pass.size)
            return chunk_result::write_failed;
        if (pass.outcome != chunk_result::source_exhausted)
            return pass.outcome;
    }
}

// The chunk file, opened to be written over from its start, or created when there is none. It is
// not emptied: on some file systems (ext4) a file emptied and written again is written back to
// the disk when it is closed, at every chunk. What it held beyond the new chunk is cut off once
// the chunk is written. What a block yields goes to the file in one write, without buffering.
std::FILE* open_chunk_file()
{
    std::FILE* existing = std::fopen(chunk_file_name, "r+");
    if (existing == nullptr)
        existing = std::fopen(chunk_file_name, "w+");
    if (existing != nullptr)
        std::setvbuf(existing, nullptr, _IONBF, 0);
    return existing;
}

} // namespace

bool is_end_record(std::string_view record)
{
    return record.size() >= 9 && record[7] == '0' && record[8] == '1';
}

std::uint64_t source_position(const source_stream& source)
{
    return source.block_offset + source.begin;
}

void drain_source(source_stream& source)
{
    source.begin = source.end;
    while (refill(source))
        source.begin = source.end;
}

chunk_result fill_chunk(source_stream& source)
{
    std::FILE* const chunk = open_chunk_file();
    if (chunk == nullptr)
        return chunk_result::write_failed;
    chunk_result result = copy_records(source, chunk);
    if (result != chunk_result::write_failed && !cut_at_position(chunk))
        result = chunk_result::write_failed;
    const bool closed = std::fclose(chunk) == 0;
    return closed ? result : chunk_result::write_failed;
}
