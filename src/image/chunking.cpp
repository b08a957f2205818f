// Record chunking. A record is a run of characters other than white space, of any length: it is
// streamed through a fixed block in pieces, and only its first nine characters are kept.
#include "image/chunking.hpp"

#include "image/characters.hpp"
#include "system/files.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#ifdef __SSE2__
#include <immintrin.h>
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

// The bytes of eight characters loaded by load_word that equal `c`, one bit per character. A byte
// is zero exactly when its low seven bits plus 0x7F leave its top bit clear and it had none.
std::uint64_t equal_bits_of_word(std::uint64_t word, char c)
{
    constexpr std::uint64_t ones = 0x0101010101010101U;
    constexpr std::uint64_t tops = ones * 0x80U;
    const std::uint64_t other = word ^ (ones * static_cast<unsigned char>(c));
    const std::uint64_t nonzero = ((other & ~tops) + ~tops) | other;
    return (((~nonzero & tops) >> 7U) * 0x0102040810204080U) >> 56U;
}

// What the chunking reads of the scan_width characters of a group, one bit per character: the
// white space, the line feeds, and where a record that starts there has the end record's type,
// "01", as its 8th and 9th characters. A group read so needs scan_width + 8 characters.
struct group_bits {
    std::uint64_t spaces = 0;
    std::uint64_t line_feeds = 0;
    std::uint64_t end_types = 0;
};
constexpr std::size_t group_reach = scan_width + 8;

// The bits of two parts of a group, `low` of the characters before those of `high`, which start
// `width` characters later.
inline group_bits join(const group_bits& low, const group_bits& high, unsigned width)
{
    return {low.spaces | high.spaces << width, low.line_feeds | high.line_feeds << width,
            low.end_types | high.end_types << width};
}

group_bits portable_word_bits(const char* at)
{
    const std::uint64_t word = load_word(at);
    return {white_space_bits_of_word(word), equal_bits_of_word(word, '\n'),
            equal_bits_of_word(load_word(at + 7), '0') &
                equal_bits_of_word(load_word(at + 8), '1')};
}

group_bits portable_group_bits(const char* at)
{
    group_bits bits = portable_word_bits(at);
    for (unsigned i = 1; i < scan_width / 8; ++i)
        bits = join(bits, portable_word_bits(at + std::size_t{8} * i), 8U * i);
    return bits;
}

#ifdef __SSE2__
// The SSE2 and AVX2 scans are the x86 ones; the portable scan serves every other processor.
// Sixteen characters at a time: a blank, or a character above backspace and below shift out,
// compared as signed bytes (so that the bytes from 128 up, below zero, are neither).
inline __m128i sse2_white_space(__m128i chars)
{
    const __m128i tab_to_return = _mm_and_si128(_mm_cmpgt_epi8(chars, _mm_set1_epi8('\t' - 1)),
                                                _mm_cmplt_epi8(chars, _mm_set1_epi8('\r' + 1)));
    return _mm_or_si128(tab_to_return, _mm_cmpeq_epi8(chars, _mm_set1_epi8(' ')));
}

inline std::uint64_t sse2_bits(__m128i bytes)
{
    return static_cast<std::uint16_t>(_mm_movemask_epi8(bytes));
}

inline __m128i sse2_load(const char* at)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

inline std::uint64_t sse2_white_space_bits(const char* at)
{
    std::uint64_t bits = 0;
    for (unsigned i = 0; i < scan_width / 16; ++i)
        bits |= sse2_bits(sse2_white_space(sse2_load(at + std::size_t{16} * i))) << (16U * i);
    return bits;
}

inline group_bits sse2_bits_of_16(const char* at)
{
    const __m128i chars = sse2_load(at);
    const __m128i end_types = _mm_and_si128(_mm_cmpeq_epi8(sse2_load(at + 7), _mm_set1_epi8('0')),
                                            _mm_cmpeq_epi8(sse2_load(at + 8), _mm_set1_epi8('1')));
    return {sse2_bits(sse2_white_space(chars)),
            sse2_bits(_mm_cmpeq_epi8(chars, _mm_set1_epi8('\n'))), sse2_bits(end_types)};
}

inline group_bits sse2_group_bits(const char* at)
{
    return join(join(sse2_bits_of_16(at), sse2_bits_of_16(at + 16), 16),
                join(sse2_bits_of_16(at + 32), sse2_bits_of_16(at + 48), 16), 32);
}

// Thirty-two characters at a time (see avx2_white_space).
HEXSEND_AVX2 std::uint64_t avx2_white_space_bits(const char* at)
{
    return avx2_bits(avx2_white_space(avx2_load(at))) |
           avx2_bits(avx2_white_space(avx2_load(at + 32))) << 32U;
}

HEXSEND_AVX2 inline group_bits avx2_bits_of_32(const char* at)
{
    const __m256i chars = avx2_load(at);
    const __m256i end_types =
        _mm256_and_si256(_mm256_cmpeq_epi8(avx2_load(at + 7), _mm256_set1_epi8('0')),
                         _mm256_cmpeq_epi8(avx2_load(at + 8), _mm256_set1_epi8('1')));
    return {avx2_bits(avx2_white_space(chars)),
            avx2_bits(_mm256_cmpeq_epi8(chars, _mm256_set1_epi8('\n'))), avx2_bits(end_types)};
}

HEXSEND_AVX2 inline group_bits avx2_group_bits(const char* at)
{
    return join(avx2_bits_of_32(at), avx2_bits_of_32(at + 32), 32);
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
    if (path == scan_path::avx2)
        return avx2_white_space_bits(at);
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

// True when the record from `record` to the white space at `space` is the end record.
inline bool is_end_record_at(const char* block, std::size_t record, std::size_t space)
{
    return is_end_record(std::string_view(block + record, space - record));
}

// Where copy_block_records stands in the block: the first character of the next record not yet
// moved, where the next character copied goes, and how many records the chunk holds.
struct compaction {
    std::size_t record;
    std::size_t write;
    std::size_t count;
};

// Moves the record from `at.record` to the white space at `space` down to its place, followed by
// its line end, and goes on to the next record, after the white space from `space` on (`spaces`
// holds it, from bit 0).
inline void move_record(char* block, compaction& at, std::size_t space, std::uint64_t spaces)
{
    at.write = move_down(block, at.write, at.record, space);
    block[at.write++] = '\n';
    at.record = space + static_cast<std::size_t>(std::countr_one(spaces));
}

// The bits of the group at `group`; near the end of the block, where a group can't be read whole,
// its white space alone, with every place an end type, so that each record is looked at alone.
template <group_bits (*group_bits_at)(const char*), std::uint64_t (*spaces_at)(const char*)>
inline group_bits bits_of_group(const char* block, std::size_t group, std::size_t end)
{
    if (group + group_reach <= end)
        return group_bits_at(block + group);
    const std::size_t size = std::min(scan_width, end - group);
    group_bits bits;
    bits.spaces = size < scan_width ? white_space_bits_of_tail(block + group, size)
                                    : spaces_at(block + group);
    bits.end_types = ~std::uint64_t{0};
    return bits;
}

// Moves each record that ends in the group (`ends`, among its white space `spaces`, before the
// records that start at `starts`) to its place. Where the records lie 64 or more characters above
// their place (the gap only grows from one record to the next), each goes in pieces of 64 with no
// test but the one of its length: what the last piece carries along from beyond its end lands
// below the record's first character, where everything has been read already.
inline void move_records(char* block, compaction& at, std::size_t group, std::uint64_t spaces,
                         std::uint64_t ends, std::uint64_t starts)
{
    constexpr std::size_t piece = 64;
    if (at.record - at.write < piece || group + scan_width + piece > source_block_size) {
        for (std::uint64_t left = ends; left != 0; left &= left - 1) {
            const auto bit = static_cast<unsigned>(std::countr_zero(left));
            move_record(block, at, group + bit, spaces >> bit);
        }
        return;
    }
    std::size_t record = at.record;
    std::size_t write = at.write;
    // The records that start after the first end, each after the end before it.
    std::uint64_t following = starts & ~(ends ^ (ends - 1));
    for (std::uint64_t left = ends; left != 0; left &= left - 1) {
        const std::size_t size = group + static_cast<std::size_t>(std::countr_zero(left)) - record;
        std::memcpy(block + write, block + record, piece);
        for (std::size_t done = piece; done < size; done += piece)
            std::memcpy(block + write + done, block + record + done, piece);
        write += size;
        block[write++] = '\n';
        // None following: the white space goes on to the end of the group.
        record = group + static_cast<std::size_t>(std::countr_zero(following));
        following &= following - 1;
    }
    at.record = record;
    at.write = write;
}

// Moves the records that end in the group to their place one by one, until one of them is the
// end record or the last the chunk takes: then end_record or record_limit, with `stop` set after
// its white space character; source_exhausted when none is.
inline chunk_result move_records_until_chunk_ends(char* block, compaction& at, std::size_t group,
                                                  std::uint64_t spaces, std::uint64_t ends,
                                                  std::size_t& stop)
{
    for (std::uint64_t left = ends; left != 0; left &= left - 1) {
        const auto bit = static_cast<unsigned>(std::countr_zero(left));
        const std::size_t space = group + bit;
        const bool end_record = is_end_record_at(block, at.record, space);
        move_record(block, at, space, spaces >> bit);
        if (end_record || ++at.count == chunk_record_limit) {
            stop = space + 1;
            return end_record ? chunk_result::end_record : chunk_result::record_limit;
        }
    }
    return chunk_result::source_exhausted;
}

// Copies the records that begin in the unread part of the block until the chunk is complete or
// the block is used up. The block is looked at scan_width characters at a time, a group, and the
// records are found by the white space that ends them: one right after a record's characters.
// Records are moved down over the white space dropped, each followed by one line end, so that
// what the block yields lies at its unread start (a source whose records are each followed by one
// line feed stays as it is). The last record, should it go on in the next block, goes through the
// chunk's head. A group in which no record ends the chunk (none is the end record, by the group's
// bits, and the count stays below the limit) is taken whole: its records are counted at once, and
// moved only when they must be; the others are looked at a record at a time.
template <group_bits (*group_bits_at)(const char*), std::uint64_t (*spaces_at)(const char*)>
inline block_pass copy_block_records(source_stream& source, chunk_state& chunk)
{
    char* const block = source.block.data();
    const std::size_t end = source.end;
    compaction at{source.begin, source.begin, chunk.count}; // `chunk` could alias the block
    std::uint64_t after_space = 1; // the character before the group is white space, or none
    // The record being copied, begun in an earlier group, was not judged by the end types of the
    // group where it began.
    bool begun_unjudged = false;
    for (std::size_t group = source.begin; group < end; group += scan_width) {
        const group_bits bits = bits_of_group<group_bits_at, spaces_at>(block, group, end);
        const std::uint64_t spaces = bits.spaces;
        // White space at the start of the group, before a record, belongs to none.
        if (at.record == group)
            at.record += static_cast<std::size_t>(std::countr_one(spaces));
        const std::uint64_t after_spaces = spaces << 1U | after_space;
        const std::uint64_t ends = spaces & ~after_spaces;
        const std::uint64_t starts = ~spaces & after_spaces;
        const auto ending = static_cast<std::size_t>(std::popcount(ends));
        after_space = spaces >> (scan_width - 1);
        const bool begun_is_end =
            begun_unjudged && ends != 0 &&
            is_end_record_at(block, at.record,
                             group + static_cast<std::size_t>(std::countr_zero(ends)));
        if ((starts & bits.end_types) != 0 || begun_is_end ||
            at.count + ending >= chunk_record_limit) {
            std::size_t stop = 0;
            const chunk_result ended =
                move_records_until_chunk_ends(block, at, group, spaces, ends, stop);
            if (ended != chunk_result::source_exhausted) {
                chunk.count = at.count;
                source.begin = stop;
                return {ended, at.write};
            }
            begun_unjudged = true;
        } else if (at.write == at.record && (spaces & after_spaces) == 0 &&
                   spaces == bits.line_feeds) {
            // Every record of the group is followed by one line feed: they stay where they are.
            at.count += ending;
            begun_unjudged = begun_unjudged && starts == 0;
            if (spaces != 0)
                at.record = at.write =
                    group + scan_width - static_cast<std::size_t>(std::countl_zero(spaces));
        } else {
            at.count += ending;
            begun_unjudged = begun_unjudged && starts == 0;
            move_records(block, at, group, spaces, ends, starts);
        }
    }
    chunk.count = at.count;
    add_characters(chunk, block + at.record, end - at.record);
    source.begin = end;
    return {chunk_result::source_exhausted, move_down(block, at.write, at.record, end)};
}

#ifdef __SSE2__
HEXSEND_AVX2 __attribute__((flatten)) block_pass avx2_copy_block_records(source_stream& source,
                                                                         chunk_state& chunk)
{
    return copy_block_records<avx2_group_bits, avx2_white_space_bits>(source, chunk);
}
#endif

// Copies records from the unread part of the block until the chunk is complete or the block is
// used up, and tells how the chunk stands and where what the block yields ends.
block_pass compact_block(source_stream& source, chunk_state& chunk)
{
    if (chunk.length > 0) {
        const block_pass begun = end_record_begun(source, chunk);
        if (begun.outcome != chunk_result::source_exhausted || source.begin == source.end)
            return begun;
    }
    switch (source.scan) {
#ifdef __SSE2__
    case scan_path::avx2:
        return avx2_copy_block_records(source, chunk);
    case scan_path::sse2:
        return copy_block_records<sse2_group_bits, sse2_white_space_bits>(source, chunk);
#endif
    default:
        return copy_block_records<portable_group_bits, portable_white_space_bits>(source, chunk);
    }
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
        if (source.longest_record > 0 && chunk.length > source.longest_record)
            return {chunk_result::record_too_long, length};
    }
}

// The chunk file, opened to be written over from its start, or created when there is none. It is
// not emptied: on some file systems (ext4) a file emptied and written again is written back to
// the disk when it is closed, at every chunk. What it held beyond the new chunk is cut off once
// the chunk is written. What a block yields goes to the file in one write, without buffering.
std::FILE* open_chunk_file()
{
    std::FILE* existing = open_file(chunk_file_name, "r+");
    if (existing == nullptr)
        existing = open_file(chunk_file_name, "w+");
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

void drain_source(source_stream& source)
{
    source.begin = source.end;
    while (refill(source))
        source.begin = source.end;
}

void close_chunk_file(std::FILE* file)
{
    if (file != nullptr)
        std::fclose(file);
}

chunk_result fill_chunk(source_stream& source)
{
    // A chunk file kept open that is no longer the one of that name (removed or replaced by
    // someone else) is given up for the one the name now gives.
    if (source.chunk_file && (!names_open_file(chunk_file_name, source.chunk_file.get()) ||
                              std::fseek(source.chunk_file.get(), 0, SEEK_SET) != 0))
        source.chunk_file.reset();
    if (!source.chunk_file)
        source.chunk_file.reset(open_chunk_file());
    std::FILE* const chunk = source.chunk_file.get();
    if (chunk == nullptr)
        return chunk_result::write_failed;
    const chunk_copy copy = copy_records(source, chunk);
    chunk_result result = copy.outcome;
    if (result != chunk_result::write_failed && !cut_to_length(chunk, copy.length))
        result = chunk_result::write_failed;
    if (chunk_file_stays_open && result != chunk_result::write_failed)
        return result;
    const bool closed = std::fclose(source.chunk_file.release()) == 0;
    return closed ? result : chunk_result::write_failed;
}
