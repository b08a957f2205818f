// Record chunking. A record is a run of characters other than white space, of any length: it is
// streamed through a fixed block in pieces, and only its first nine characters are kept.
#include "chunking.hpp"

#include "characters.hpp"
#include "platform.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace
{

// The white space among eight characters loaded by load_word, one bit per character. Each byte is
// compared on its own, so that no carry or borrow crosses into the next: its low seven bits plus
// (128 - n) reach the top bit exactly when they are at least n, and bytes with the top bit set
// are never white space. The top bits are then gathered into the low byte by one multiplication.
std::uint64_t white_space_bits_of_word(std::uint64_t word)
{
    constexpr std::uint64_t ones = 0x0101010101010101U;
    constexpr std::uint64_t tops = ones * 0x80U;
    const std::uint64_t low = word & ~tops;
    const std::uint64_t from_tab = low + ones * (0x80U - '\t');
    const std::uint64_t past_return = low + ones * (0x80U - '\r' - 1);
    const std::uint64_t not_blank = (low ^ (ones * ' ')) + ones * 0x7FU;
    const std::uint64_t spaces = ((from_tab & ~past_return) | ~not_blank) & ~word & tops;
    return ((spaces >> 7U) * 0x0102040810204080U) >> 56U;
}

std::uint64_t portable_white_space_bits(const char* at)
{
    std::uint64_t bits = 0;
    for (unsigned i = 0; i < scan_width / 8; ++i)
        bits |= white_space_bits_of_word(load_word(at + std::size_t{8} * i)) << (8U * i);
    return bits;
}

#ifdef __SSE2__
// The SSE2 scan is the x86-64 one; portable_white_space_bits serves every other processor.
// Sixteen characters at a time: a blank, or a character above backspace and below shift out,
// compared as signed bytes (so that the bytes from 128 up, below zero, are neither).
inline std::uint64_t sse2_white_space_bits_of_16(const char* at)
{
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i tab_to_return = _mm_and_si128(_mm_cmpgt_epi8(chars, _mm_set1_epi8('\t' - 1)),
                                                _mm_cmplt_epi8(chars, _mm_set1_epi8('\r' + 1)));
    const __m128i spaces = _mm_or_si128(tab_to_return, _mm_cmpeq_epi8(chars, _mm_set1_epi8(' ')));
    return static_cast<std::uint16_t>(_mm_movemask_epi8(spaces));
}

inline std::uint64_t sse2_white_space_bits(const char* at)
{
    return sse2_white_space_bits_of_16(at) | sse2_white_space_bits_of_16(at + 16) << 16U |
           sse2_white_space_bits_of_16(at + 32) << 32U |
           sse2_white_space_bits_of_16(at + 48) << 48U;
}
#endif

// The white space among the first `size` characters of `at`, fewer than scan_width.
std::uint64_t white_space_bits_of_tail(const char* at, std::size_t size)
{
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (is_space(at[i]))
            bits |= std::uint64_t{1} << i;
    }
    return bits;
}

// white_space_bits, where the chunking calls it.
inline std::uint64_t scan(const char* at, std::size_t size, [[maybe_unused]] scan_path path)
{
    if (size < scan_width)
        return white_space_bits_of_tail(at, size);
#ifdef __SSE2__
    if (path == scan_path::sse2)
        return sse2_white_space_bits(at);
#endif
    return portable_white_space_bits(at);
}

// Every read of the source goes through here.
bool refill(source_stream& source)
{
    source.block_offset += source.end;
    source.begin = 0;
    source.end = source.regular
                     ? std::fread(source.block.data(), 1, source.block.size(), source.file)
                     : read_available(source.file, source.block.data(), source.block.size());
    if (source.on_read && source.end > 0)
        source.on_read(std::string_view(source.block.data(), source.end));
    return source.end > 0;
}

// The chunk being written: how many records it holds, and the record being copied into it when
// that record began in an earlier block.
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

// Counts the record being copied, kept by add_characters, as copied whole, and tells how the
// chunk stands then: complete after the end record or at the limit, and otherwise ready for more
// (source_exhausted, should the source end there).
chunk_result end_of_record(chunk_state& chunk)
{
    const std::string_view head(chunk.head.data(), std::min(chunk.length, chunk.head.size()));
    chunk.length = 0;
    if (is_end_record(head))
        return chunk_result::end_record;
    return ++chunk.count == chunk_record_limit ? chunk_result::record_limit
                                               : chunk_result::source_exhausted;
}

// Moves the characters [from, to) of the block down to `write`, and gives the position after
// them. Where they lie at least 16 characters above their place, they go in pieces of 16: the last
// piece carries characters from beyond `to` along, and they land below `to`, where everything has
// been read already.
inline std::size_t move_down(char* block, std::size_t write, std::size_t from, std::size_t to)
{
    constexpr std::size_t piece = 16;
    const std::size_t size = to - from;
    if (write == from)
        return to;
    if (from - write >= piece && to + piece <= source_block_size) {
        for (std::size_t done = 0; done < size; done += piece)
            std::memcpy(block + write + done, block + from + done, piece);
    } else {
        std::memmove(block + write, block + from, size);
    }
    return write + size;
}

// The first white space character of the block's unread part, or its end.
std::size_t find_space(const source_stream& source)
{
    for (std::size_t group = source.begin; group < source.end; group += scan_width) {
        const std::size_t size = std::min(scan_width, source.end - group);
        const std::uint64_t spaces = scan(source.block.data() + group, size, source.scan);
        if (spaces != 0)
            return group + static_cast<std::size_t>(std::countr_zero(spaces));
    }
    return source.end;
}

// How a pass over the block left the chunk, and where what it yields ends in the block.
struct block_pass {
    chunk_result outcome;
    std::size_t end;
};

// Copies the rest of the record that began in an earlier block: up to the first white space,
// which it turns into the record's line end, or the whole unread part of the block.
block_pass end_record_begun(source_stream& source, chunk_state& chunk)
{
    const std::size_t space = find_space(source);
    add_characters(chunk, source.block.data() + source.begin, space - source.begin);
    if (space == source.end) {
        source.begin = source.end;
        return {chunk_result::source_exhausted, space};
    }
    source.block[space] = '\n';
    source.begin = space + 1;
    return {end_of_record(chunk), space + 1};
}

// Copies the records that begin in the unread part of the block until the chunk is complete or
// the block is used up. The block is looked at scan_width characters at a time, and the records
// are found by the white space that ends them: one right after a record's characters. Records
// are looked at where they lie, moved down over the white space dropped, each followed by one
// line end, so that what the block yields lies at its unread start (a source whose records are
// each followed by one line feed stays as it is). The last record, should it go on in the next
// block, goes through the chunk's head.
block_pass copy_block_records(source_stream& source, chunk_state& chunk)
{
    char* const block = source.block.data();
    const std::size_t end = source.end;
    const scan_path path = source.scan;
    std::size_t record = source.begin; // the first character of the next record not yet moved
    std::size_t write = record;        // where the next character copied goes
    std::size_t count = chunk.count;   // kept apart from `chunk`, which the block could alias
    std::uint64_t after_space = 1;     // the character before the group is white space, or none
    for (std::size_t group = source.begin; group < end; group += scan_width) {
        const std::uint64_t spaces = scan(block + group, std::min(scan_width, end - group), path);
        // White space at the start of the group, before a record, belongs to none.
        if (record == group)
            record += static_cast<std::size_t>(std::countr_one(spaces));
        for (std::uint64_t ends = spaces & ~(spaces << 1U | after_space); ends != 0;
             ends &= ends - 1) {
            const auto at = static_cast<unsigned>(std::countr_zero(ends));
            const std::size_t space = group + at;
            const bool end_record =
                space - record >= 9 && block[record + 7] == '0' && block[record + 8] == '1';
            write = move_down(block, write, record, space);
            block[write++] = '\n';
            if (end_record || ++count == chunk_record_limit) {
                chunk.count = count;
                source.begin = space + 1;
                return {end_record ? chunk_result::end_record : chunk_result::record_limit, write};
            }
            // The next record starts after the white space that follows.
            record = space + static_cast<std::size_t>(std::countr_one(spaces >> at));
        }
        after_space = spaces >> (scan_width - 1);
    }
    chunk.count = count;
    add_characters(chunk, block + record, end - record);
    source.begin = end;
    return {chunk_result::source_exhausted, move_down(block, write, record, end)};
}

// Copies records from the unread part of the block until the chunk is complete or the block is
// used up, and tells how the chunk stands and where what the block yields ends.
block_pass compact_block(source_stream& source, chunk_state& chunk)
{
    if (chunk.length > 0) {
        const block_pass begun = end_record_begun(source, chunk);
        if (begun.outcome != chunk_result::source_exhausted || source.begin == source.end)
            return begun;
    }
    return copy_block_records(source, chunk);
}

// How a chunk's copy ended, and how many characters it wrote into the chunk file.
struct chunk_copy {
    chunk_result outcome;
    std::uint64_t length;
};

// Copies records from the source into the chunk file until the chunk is complete or the source
// has no further record; what each block yields is written at once.
chunk_copy copy_records(source_stream& source, std::FILE* file)
{
    chunk_state chunk;
    std::uint64_t length = 0;
    for (;;) {
        if (source.begin == source.end && !refill(source)) {
            if (chunk.length == 0)
                return {chunk_result::source_exhausted, length};
            // The source ends in the middle of its last record.
            if (std::fputc('\n', file) == EOF)
                return {chunk_result::write_failed, length};
            return {end_of_record(chunk), length + 1};
        }
        const std::size_t start = source.begin;
        const block_pass pass = compact_block(source, chunk);
        const std::size_t size = pass.end - start;
        if (std::fwrite(source.block.data() + start, 1, size, file) != size)
            return {chunk_result::write_failed, length};
        length += size;
        if (pass.outcome != chunk_result::source_exhausted)
            return {pass.outcome, length};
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

std::uint64_t white_space_bits(const char* at, std::size_t size, scan_path path)
{
    return scan(at, size, path);
}

std::uint64_t source_position(const source_stream& source)
{
    return source.block_offset + source.begin;
}

bool is_end_record(std::string_view record)
{
    return record.size() >= 9 && record[7] == '0' && record[8] == '1';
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
    const chunk_copy copy = copy_records(source, chunk);
    chunk_result result = copy.outcome;
    if (result != chunk_result::write_failed && !cut_to_length(chunk, copy.length))
        result = chunk_result::write_failed;
    const bool closed = std::fclose(chunk) == 0;
    return closed ? result : chunk_result::write_failed;
}
