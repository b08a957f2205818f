// Record chunking. A record is a run of characters other than white space, of any length: it is
// streamed through a fixed block in pieces, and only its first nine characters are kept.
#include "chunking.hpp"

#include "shell.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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
        bits |= white_space_bits_of_word(load_word(at + 8 * i)) << (8U * i);
    return bits;
}

#ifdef __SSE2__
// Sixteen characters at a time: a blank, or a character that lands at one of the five lowest
// signed bytes (-128 to -124) when 128 - 9 is added, which only tab to return do.
std::uint64_t sse2_white_space_bits_of_16(const char* at)
{
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i shifted = _mm_add_epi8(chars, _mm_set1_epi8(0x80 - '\t'));
    const __m128i tab_to_return = _mm_cmplt_epi8(shifted, _mm_set1_epi8(-128 + 5));
    const __m128i spaces = _mm_or_si128(tab_to_return, _mm_cmpeq_epi8(chars, _mm_set1_epi8(' ')));
    return static_cast<std::uint16_t>(_mm_movemask_epi8(spaces));
}

std::uint64_t sse2_white_space_bits(const char* at)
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
    for (std::size_t i = 0; i < size; ++i)
        bits |= std::uint64_t{is_space(static_cast<unsigned char>(at[i]))} << i;
    return bits;
}

// white_space_bits, where the chunking calls it.
std::uint64_t scan(const char* at, std::size_t size, [[maybe_unused]] scan_path path)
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
    source.end = std::fread(source.block.data(), 1, source.block.size(), source.file);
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

// Counts one more record copied whole, the end record or not, and tells how the chunk stands then:
// complete after the end record or at the limit, and otherwise ready for more (source_exhausted,
// should the source end there).
chunk_result count_record(chunk_state& chunk, bool end_record)
{
    chunk.length = 0;
    if (end_record)
        return chunk_result::end_record;
    return ++chunk.count == chunk_record_limit ? chunk_result::record_limit
                                               : chunk_result::source_exhausted;
}

// Counts the record being copied, kept by add_characters, as copied whole.
chunk_result end_of_record(chunk_state& chunk)
{
    const std::string_view head(chunk.head.data(), std::min(chunk.length, chunk.head.size()));
    return count_record(chunk, is_end_record(head));
}

// Moves the characters [from, to) of the block down to `write`, and gives the position after
// them. Where they lie at least 16 characters above their place, they go in pieces of 16: the last
// piece carries characters from beyond `to` along, and they land below `to`, where everything has
// been read already.
std::size_t move_down(std::array<char, source_block_size>& block, std::size_t write,
                      std::size_t from, std::size_t to)
{
    const std::size_t size = to - from;
    constexpr std::size_t piece = 16;
    if (from - write >= piece && from + size + piece <= block.size()) {
        for (std::size_t done = 0; done < size; done += piece)
            std::memcpy(block.data() + write + done, block.data() + from + done, piece);
    } else {
        std::memmove(block.data() + write, block.data() + from, size);
    }
    return write + size;
}

// What one pass over the block left: how the chunk stands, and how many characters from the
// block's unread start on are to be written.
struct block_pass {
    chunk_result outcome;
    std::size_t size;
};

// Copies records from the unread part of the block until the chunk is complete or the block is
// used up. The block is looked at scan_width characters at a time, and each white space character
// in them is taken in turn: the one after a record's characters ends it, the others are dropped.
// The records are moved down over the white space dropped, each followed by one line end, so that
// what the block yields lies at its unread start (a source whose records are each followed by one
// line feed stays as it is). The chunk's state is worked on in a copy of its own, which the
// stores into the block cannot reach.
block_pass compact_block(source_stream& source, chunk_state& chunk)
{
    auto& block = source.block;
    chunk_state state = chunk;
    const std::size_t start = source.begin;
    std::size_t write = start;  // where the next character copied goes
    std::size_t record = start; // the first character of the record being read not yet moved
    for (std::size_t group = start; group < source.end; group += scan_width) {
        const std::size_t size = std::min(scan_width, source.end - group);
        for (std::uint64_t spaces = scan(block.data() + group, size, source.scan); spaces != 0;
             spaces &= spaces - 1) {
            const std::size_t space = group + static_cast<std::size_t>(std::countr_zero(spaces));
            const std::size_t length = space - record;
            chunk_result outcome{};
            if (state.length == 0) {
                if (length == 0) {
                    record = space + 1;
                    continue;
                }
                outcome = count_record(state, length >= 9 && block[record + 7] == '0' &&
                                                  block[record + 8] == '1');
            } else {
                add_characters(state, block.data() + record, length);
                outcome = end_of_record(state);
            }
            write = write == record ? space : move_down(block, write, record, space);
            block[write++] = '\n';
            record = space + 1;
            if (outcome != chunk_result::source_exhausted) {
                chunk = state;
                source.begin = record;
                return {outcome, write - start};
            }
        }
    }
    // What is left is the start of a record that goes on in the next block.
    add_characters(state, block.data() + record, source.end - record);
    chunk = state;
    write = move_down(block, write, record, source.end);
    source.begin = source.end;
    return {chunk_result::source_exhausted, write - start};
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
