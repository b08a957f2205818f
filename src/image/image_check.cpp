// The image check. A record that lies whole in a piece is judged where it lies, a record at a time;
// only a record that the end of a piece cuts is copied, into a buffer one character longer than a
// valid record.
#include "image/image_check.hpp"

#include "image/characters.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

namespace
{

// The value of each hexadecimal digit, and `not_hex` for every other character.
constexpr std::uint8_t not_hex = 0x10;
constexpr std::array<std::uint8_t, 256> hex_values = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(not_hex);
    for (unsigned i = 0; i < 10; ++i)
        values.at('0' + i) = static_cast<std::uint8_t>(i);
    for (unsigned i = 0; i < 6; ++i) {
        values.at('A' + i) = static_cast<std::uint8_t>(10 + i);
        values.at('a' + i) = static_cast<std::uint8_t>(10 + i);
    }
    return values;
}();

unsigned digit(char c)
{
    return hex_values[static_cast<unsigned char>(c)];
}

// The byte written by the two hexadecimal digits at `at` (both checked beforehand).
unsigned byte_at(const char* at)
{
    return digit(at[0]) * 16 + digit(at[1]);
}

// The byte count a record type needs, or -1 when any count will do (a data record).
int count_for_type(unsigned type)
{
    constexpr std::array<int, 6> counts = {-1, 0, 2, 4, 2, 4};
    return counts.at(type);
}

constexpr std::uint64_t ones = 0x0101010101010101U;
constexpr std::uint64_t top_bits = ones * 0x80U;

// The top bit of each byte of the word that is a hexadecimal digit. On a byte below 0x80, adding
// 0x80 - LOW sets its top bit when it is at least LOW, and adding 0x7F - HIGH when it is above
// HIGH, with no carry into the next byte; a byte with the top bit set is no digit, whatever its
// carry does to the next one. A letter of either case is lower case once 0x20 is set; a digit
// already has it.
std::uint64_t hex_digit_bits(std::uint64_t word)
{
    const std::uint64_t decimal = (word + ones * (0x80U - '0')) & ~(word + ones * (0x7FU - '9'));
    const std::uint64_t lower = word | ones * 0x20U;
    const std::uint64_t letter = (lower + ones * (0x80U - 'a')) & ~(lower + ones * (0x7FU - 'f'));
    return (decimal | letter) & ~word & top_bits;
}

// The value of each of the word's hexadecimal digits, in its byte: its low four bits, plus 9 for a
// letter (the only digits with 0x40 set).
std::uint64_t digit_values(std::uint64_t word)
{
    return (word & ones * 0x0FU) + ((word >> 6U) & ones) * 9U;
}

// The sum of the four 16-bit lanes, modulo 2^16.
unsigned lane_sum(std::uint64_t lanes)
{
    return static_cast<unsigned>((lanes * 0x0001000100010001U) >> 48U) & 0xFFFFU;
}

// Whether the `size` characters at `at` (an even number) are all hexadecimal digits, and the sum
// of the bytes they write.
struct digit_sum {
    bool digits;
    unsigned sum;
};

// The sum of a record's bytes, checksum included, must be 0 modulo 256: it is 16 times the sum of
// the first digits of its bytes plus the sum of the second ones. The digits are taken eight at a
// time, their values added up in bytes over up to 16 words (16 times 15 fits in a byte), then in
// 16-bit lanes; the last two, four or six digits one by one.
digit_sum portable_digit_sum(const char* at, std::size_t size)
{
    constexpr std::uint64_t even_bytes = 0x00FF00FF00FF00FFU;
    constexpr std::size_t block_words = 16;
    std::uint64_t digits = top_bits;
    std::uint64_t first_digits = 0;
    std::uint64_t second_digits = 0;
    const char* next = at;
    const char* const words_end = next + size / 8 * 8;
    while (next != words_end) {
        const auto words = std::min(static_cast<std::size_t>(words_end - next) / 8, block_words);
        std::uint64_t values = 0;
        for (const char* const block_end = next + words * 8; next != block_end; next += 8) {
            const std::uint64_t word = load_word(next);
            digits &= hex_digit_bits(word);
            values += digit_values(word);
        }
        first_digits += values & even_bytes;
        second_digits += (values >> 8U) & even_bytes;
    }
    unsigned flags = 0;
    unsigned sum = lane_sum(first_digits) * 16 + lane_sum(second_digits);
    for (; next != at + size; next += 2) {
        flags |= digit(next[0]) | digit(next[1]);
        sum += digit(next[0]) * 16 + digit(next[1]);
    }
    return {digits == top_bits && (flags & not_hex) == 0, sum};
}

#ifdef __SSE2__
// Sixteen digits at a time: a digit lies between '0' and '9', or, once made lower case, between
// 'a' and 'f' (compared as signed bytes, so that the bytes from 128 up, below zero, are neither).
// Its value is its low four bits, plus 9 for a letter (0x40 set). The values are summed in the
// 16 low bits of two 64-bit lanes, all of them and the first digits of the bytes apart (the sums
// of a record fit in them; adds that saturate, which never happens here, add bytes and lanes).
// Past the last digit, a piece of fewer than 16 is filled with '0', which is worth 0; `readable`
// characters from `at` on may be read.
digit_sum sse2_digit_sum(const char* at, std::size_t size, std::size_t readable)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i zeros = _mm_set1_epi8('0');
    __m128i all_digits = _mm_set1_epi8(-1);
    __m128i sum_all = zero;
    __m128i sum_first = zero;
    for (std::size_t done = 0; done < size; done += 16) {
        __m128i chars;
        const std::size_t digits = std::min<std::size_t>(size - done, 16);
        if (done + 16 <= readable) {
            // The first `digits` bytes of the window's 16 from 16 - digits on are all ones.
            static constexpr std::array<signed char, 32> window = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                                   -1, -1, -1, -1, -1, -1, -1, -1};
            const __m128i kept =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(window.data() + 16 - digits));
            chars = _mm_or_si128(
                _mm_and_si128(kept, _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + done))),
                _mm_andnot_si128(kept, zeros));
        } else {
            std::array<char, 16> piece{};
            piece.fill('0');
            std::memcpy(piece.data(), at + done, digits);
            chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(piece.data()));
        }
        const __m128i decimal = _mm_and_si128(_mm_cmpgt_epi8(chars, _mm_set1_epi8('0' - 1)),
                                              _mm_cmplt_epi8(chars, _mm_set1_epi8('9' + 1)));
        const __m128i lower = _mm_or_si128(chars, _mm_set1_epi8(0x20));
        const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                             _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
        all_digits = _mm_and_si128(all_digits, _mm_or_si128(decimal, letter));
        const __m128i values = _mm_adds_epu8(_mm_and_si128(chars, _mm_set1_epi8(0x0F)),
                                             _mm_and_si128(letter, _mm_set1_epi8(9)));
        sum_all = _mm_adds_epu16(sum_all, _mm_sad_epu8(values, zero));
        sum_first = _mm_adds_epu16(
            sum_first, _mm_sad_epu8(_mm_and_si128(values, _mm_set1_epi16(0x00FF)), zero));
    }
    const auto lanes = [](__m128i sums) {
        return static_cast<unsigned>(_mm_cvtsi128_si32(sums) +
                                     _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
    };
    const unsigned first = lanes(sum_first);
    return {_mm_movemask_epi8(all_digits) == 0xFFFF, first * 16 + (lanes(sum_all) - first)};
}
#endif

digit_sum sum_of_digits(const char* at, std::size_t size, [[maybe_unused]] std::size_t readable,
                        [[maybe_unused]] scan_path path)
{
#ifdef __SSE2__
    if (path != scan_path::portable)
        return sse2_digit_sum(at, size, readable);
#endif
    return portable_digit_sum(at, size);
}

// The rules of a valid record other than the end record once its digits are known to be
// hexadecimal digits and their bytes to sum to 0: the length for its byte count, and the type with
// the byte count it needs.
inline bool valid_type_and_count(unsigned type, unsigned count, std::size_t length)
{
    if (length != 11 + std::size_t{2} * count || type == 1 || type > 5)
        return false;
    const int needed = count_for_type(type);
    return needed < 0 || static_cast<unsigned>(needed) == count;
}

// The length of the valid record, other than the end record, that starts at `at` and is followed
// by white space before `end`; 0 for anything else (a record to be judged in full, the end record,
// or a record that `end` cuts).
std::size_t valid_record_at(const char* at, const char* end, scan_path path)
{
    const auto left = static_cast<std::size_t>(end - at);
    if (left <= 11 || *at != ':' || ((digit(at[1]) | digit(at[2])) & not_hex) != 0)
        return 0;
    const std::size_t length = 11 + std::size_t{2} * byte_at(at + 1);
    if (length >= left || !is_space(at[length]))
        return 0;
    const digit_sum digits = sum_of_digits(at + 1, length - 1, left - 1, path);
    if (!digits.digits || (digits.sum & 0xFFU) != 0)
        return 0;
    return valid_type_and_count(byte_at(at + 7), byte_at(at + 1), length) ? length : 0;
}

#ifdef __SSE2__
// The characters looked at together.
constexpr std::size_t scan_bytes = 64;

// Whether each of 32 characters lies between `low` and `high` (see sse2_digit_sum), as bytes of
// all ones.
HEXSEND_AVX2 inline __m256i avx2_between(__m256i chars, char low, char high)
{
    return _mm256_and_si256(
        _mm256_cmpgt_epi8(chars, _mm256_set1_epi8(static_cast<char>(low - 1))),
        _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(high + 1)), chars));
}

// The letters among 32 characters that are hexadecimal digits, as bytes of all ones.
HEXSEND_AVX2 inline __m256i avx2_hex_letters(__m256i chars)
{
    return avx2_between(_mm256_or_si256(chars, _mm256_set1_epi8(0x20)), 'a', 'f');
}

// The hexadecimal digits among 32 characters, as bytes of all ones.
HEXSEND_AVX2 inline __m256i avx2_hex_digits(__m256i chars)
{
    return _mm256_or_si256(avx2_between(chars, '0', '9'), avx2_hex_letters(chars));
}

// The bytes that the first `kept` of the 32 digits at `at` write, each in a 16-bit lane.
HEXSEND_AVX2 inline __m256i avx2_bytes(const char* at, const __m256i& kept)
{
    const __m256i chars = avx2_load(at);
    const __m256i values =
        _mm256_adds_epu8(_mm256_and_si256(chars, _mm256_set1_epi8(0x0F)),
                         _mm256_and_si256(avx2_hex_letters(chars), _mm256_set1_epi8(9)));
    return _mm256_maddubs_epi16(_mm256_and_si256(values, kept), _mm256_set1_epi16(0x0110));
}

// For a record that starts at `at`, where avx2_reach characters can be read: its length if it is
// valid, not the end record, and ends within 63 characters; 0 otherwise. Its 64 first characters
// are looked at together (`low`, `high`, and their white space `spaces`, one bit each): the white
// space that ends it gives its length, all of its digits are checked at once, and its bytes
// summed in the 16 low bits of 64-bit lanes.
constexpr std::size_t avx2_reach = 65;

HEXSEND_AVX2 inline std::size_t avx2_valid_record_at(const char* at, __m256i low, __m256i high,
                                                     std::uint64_t spaces)
{
    const auto length = static_cast<std::size_t>(std::countr_zero(spaces));
    if (length < 11 || length >= scan_bytes || *at != ':')
        return 0;
    const std::uint64_t digits = avx2_bits(avx2_hex_digits(low)) | avx2_bits(avx2_hex_digits(high))
                                                                       << 32U;
    const std::uint64_t needed = ((std::uint64_t{1} << length) - 1) & ~std::uint64_t{1};
    if ((digits & needed) != needed)
        return 0;
    // The first length - 1 bytes of the window from 64 - (length - 1) on are all ones.
    static constexpr std::array<char, 128> window = [] {
        std::array<char, 128> all_ones{};
        std::fill_n(all_ones.begin(), 64, static_cast<char>(-1));
        return all_ones;
    }();
    const char* const kept = window.data() + 64 - (length - 1);
    const __m256i first_bytes = avx2_bytes(at + 1, avx2_load(kept));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i sums =
        _mm256_adds_epu16(_mm256_sad_epu8(first_bytes, zero),
                          _mm256_sad_epu8(avx2_bytes(at + 33, avx2_load(kept + 32)), zero));
    const __m128i half =
        _mm_adds_epu16(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    const auto sum = static_cast<unsigned>(_mm_cvtsi128_si32(half) +
                                           _mm_cvtsi128_si32(_mm_unpackhi_epi64(half, half)));
    // The byte count and the type are the first and fourth bytes.
    const __m128i fields = _mm256_castsi256_si128(first_bytes);
    const auto count = static_cast<unsigned>(_mm_extract_epi16(fields, 0));
    const auto type = static_cast<unsigned>(_mm_extract_epi16(fields, 3));
    return (sum & 0xFFU) == 0 && valid_type_and_count(type, count, length) ? length : 0;
}

// Counts the valid records from the one at `at` on, each with the white space after it, as long
// as they are not the end record and each lies with its white space within the 64 characters
// from its start; gives where it stops (at a record to be judged otherwise, or white space).
HEXSEND_AVX2 __attribute__((flatten)) std::size_t
avx2_count_valid_records(image_check& check, std::string_view bytes, std::size_t at)
{
    while (at + avx2_reach <= bytes.size()) {
        const char* const record = bytes.data() + at;
        const __m256i low = avx2_load(record);
        const __m256i high = avx2_load(record + 32);
        const std::uint64_t spaces =
            avx2_bits(avx2_white_space(low)) | avx2_bits(avx2_white_space(high)) << 32U;
        const std::size_t length = avx2_valid_record_at(record, low, high, spaces);
        if (length == 0)
            return at;
        ++check.records;
        const auto blank = static_cast<std::size_t>(std::countr_one(spaces >> length));
        if (length + blank >= scan_bytes)
            return at + length;
        // The line ends in the white space: each CR, and each LF but one right after a CR.
        const __m256i line_feed = _mm256_set1_epi8('\n');
        const __m256i carriage_return = _mm256_set1_epi8('\r');
        const std::uint64_t in_blank = ((std::uint64_t{1} << blank) - 1) << length;
        const std::uint64_t line_feeds = (avx2_bits(_mm256_cmpeq_epi8(low, line_feed)) |
                                          avx2_bits(_mm256_cmpeq_epi8(high, line_feed)) << 32U) &
                                         in_blank;
        const std::uint64_t returns = (avx2_bits(_mm256_cmpeq_epi8(low, carriage_return)) |
                                       avx2_bits(_mm256_cmpeq_epi8(high, carriage_return)) << 32U) &
                                      in_blank;
        const std::uint64_t line_ends = returns | (line_feeds & ~(returns << 1U));
        if (line_ends != 0) {
            check.line += static_cast<unsigned>(std::popcount(line_ends));
            check.line_start = check.offset + at + scan_bytes -
                               static_cast<std::size_t>(std::countl_zero(line_ends | line_feeds));
        }
        at += length + blank;
    }
    return at;
}
#endif

// Two upper-case hexadecimal digits.
std::string hex_byte(unsigned value)
{
    constexpr std::string_view digits = "0123456789ABCDEF";
    return {digits[(value >> 4U) & 0xFU], digits[value & 0xFU]};
}

// A character of a record as a message shows it: between double quotes when it is printable, as
// its code otherwise.
std::string shown(char c)
{
    const auto code = static_cast<unsigned char>(c);
    if (code > ' ' && code < 0x7F && c != '"')
        return std::string("\"") + c + '"';
    return "0x" + hex_byte(code);
}

} // namespace

// What is wrong with a record, in the order its characters are read: the start code, the digits,
// the length, the type, the byte count of the type, the checksum. Empty for a valid record.
// `record` holds the record's characters, or its first max_record_length + 1 for a longer one;
// `column` is the column of its first character in its line, from 1.
std::string record_fault(std::string_view record, std::uint64_t column)
{
    if (record[0] != ':')
        return "premier caractere " + shown(record[0]) + ", attendu \":\"";
    for (std::size_t i = 1; i < record.size(); ++i) {
        if ((digit(record[i]) & not_hex) != 0)
            return "caractere " + shown(record[i]) + " en colonne " + std::to_string(column + i) +
                   ", attendu un chiffre hexadecimal";
    }
    if (record.size() < 3)
        return "longueur " + std::to_string(record.size()) + ", attendue au moins 11";
    const unsigned count = byte_at(record.data() + 1);
    const std::size_t length = 11 + std::size_t{2} * count;
    if (record.size() > max_record_length)
        return "longueur plus de " + std::to_string(max_record_length) + ", attendue " +
               std::to_string(length);
    if (record.size() != length)
        return "longueur " + std::to_string(record.size()) + ", attendue " + std::to_string(length);
    const unsigned type = byte_at(record.data() + 7);
    if (type > 5)
        return "type " + hex_byte(type) + ", attendu 00 a 05";
    const int needed = count_for_type(type);
    if (needed >= 0 && static_cast<unsigned>(needed) != count)
        return "nombre d'octets " + hex_byte(count) + " pour le type " + hex_byte(type) +
               ", attendu " + hex_byte(static_cast<unsigned>(needed));
    unsigned sum = 0;
    for (std::size_t i = 1; i + 2 < length; i += 2)
        sum += byte_at(record.data() + i);
    const unsigned checksum = byte_at(record.data() + length - 2);
    const unsigned expected = (0x100U - (sum & 0xFFU)) & 0xFFU;
    if (checksum != expected)
        return "somme de controle " + hex_byte(checksum) + ", attendue " + hex_byte(expected);
    return {};
}

namespace
{

void fail(image_check& check, std::string reason)
{
    check.failed = true;
    check.error_line = check.line;
    check.error_offset = check.line_start;
    check.reason = std::move(reason);
}

// Judges a whole record (see record_fault) that starts at `offset` in the current line. After the
// end record, any record is an error.
void judge_record(image_check& check, std::string_view record, std::uint64_t offset)
{
    std::string fault = record_fault(record, offset - check.line_start + 1);
    if (check.end_line != 0) {
        const std::string first = " (ligne " + std::to_string(check.end_line) + ")";
        if (fault.empty() && is_end_record(record))
            fail(check, "second enregistrement de fin" + first);
        else
            fail(check, "donnees apres l'enregistrement de fin" + first);
    } else if (!fault.empty()) {
        fail(check, std::move(fault));
    } else {
        ++check.records;
        if (is_end_record(record))
            check.end_line = check.line;
    }
}

// How many characters at the start of the text come before white space.
std::size_t record_length(std::string_view text)
{
    return static_cast<std::size_t>(std::ranges::find_if(text, is_space) - text.begin());
}

// Goes on with the record that the end of the last piece cut: takes its characters up to white
// space, the end of the piece, or one more than a valid record holds, and judges it once it is
// whole or too long. Returns how many characters of the piece it took.
std::size_t extend_partial(image_check& check, std::string_view bytes)
{
    const std::size_t room = check.partial.size() - check.partial_length;
    const std::string_view head = bytes.substr(0, room);
    const std::size_t taken = record_length(head);
    std::copy_n(head.begin(), taken, check.partial.begin() + check.partial_length);
    check.partial_length += taken;
    if (taken < bytes.size() || check.partial_length == check.partial.size()) {
        judge_record(check, {check.partial.data(), check.partial_length}, check.partial_offset);
        check.partial_length = 0;
    }
    return taken;
}

// Skips the white space from `at` on, counting lines (a LF right after a CR ends no line of its
// own); returns where it stops.
std::size_t skip_space(image_check& check, std::string_view bytes, std::size_t at)
{
    char before = at > 0 ? bytes[at - 1] : check.last;
    for (; at < bytes.size() && is_space(bytes[at]); ++at) {
        const char c = bytes[at];
        if (c == '\r' || c == '\n') {
            check.line += c == '\n' && before == '\r' ? 0 : 1;
            check.line_start = check.offset + at + 1;
        }
        before = c;
    }
    return at;
}

// Judges the record that starts at `at`; returns where it ends. A record cut by the end of the
// piece is kept for the next piece.
std::size_t check_record(image_check& check, std::string_view bytes, std::size_t at)
{
    if (check.end_line == 0) {
        const std::size_t valid =
            valid_record_at(bytes.data() + at, bytes.data() + bytes.size(), check.scan);
        if (valid > 0) {
            ++check.records;
            return at + valid;
        }
    }
    const std::string_view head = bytes.substr(at, check.partial.size());
    const std::size_t length = record_length(head);
    if (length == head.size() && length < check.partial.size()) {
        std::copy_n(head.begin(), length, check.partial.begin());
        check.partial_length = length;
        check.partial_offset = check.offset + at;
    } else {
        judge_record(check, head.substr(0, length), check.offset + at);
    }
    return at + length;
}

} // namespace

void check_bytes(image_check& check, std::string_view bytes)
{
    if (check.failed)
        return;
    std::size_t at = check.partial_length > 0 ? extend_partial(check, bytes) : 0;
    while (!check.failed && at < bytes.size()) {
        at = skip_space(check, bytes, at);
#ifdef __SSE2__
        if (check.scan == scan_path::avx2 && check.end_line == 0 && at < bytes.size())
            at = avx2_count_valid_records(check, bytes, at);
#endif
        if (at < bytes.size() && !is_space(bytes[at]))
            at = check_record(check, bytes, at);
    }
    if (!bytes.empty())
        check.last = bytes.back();
    check.offset += bytes.size();
}

void check_end(image_check& check)
{
    if (!check.failed && check.partial_length > 0) {
        judge_record(check, {check.partial.data(), check.partial_length}, check.partial_offset);
        check.partial_length = 0;
    }
    if (!check.failed && check.end_line == 0) {
        check.failed = true;
        check.missing_end = true;
        check.error_line = check.line;
        check.error_offset = check.offset;
    }
}

bool check_failed(const image_check& check)
{
    return check.failed;
}

std::string check_message(const image_check& check, std::string_view source_name)
{
    if (!check.failed)
        return {};
    if (check.missing_end)
        return "Pas d'enregistrement de fin dans " + std::string(source_name);
    return "Enregistrement invalide ligne " + std::to_string(check.error_line) + " : " +
           check.reason;
}

bool check_file(std::FILE* file, image_check& check,
                const std::function<bool(std::uint64_t)>& go_on)
{
    std::array<char, std::size_t{64} * 1024> block{};
    while (!check.failed) {
        const std::size_t size = std::fread(block.data(), 1, block.size(), file);
        if (size == 0)
            break;
        check_bytes(check, {block.data(), size});
        if (go_on && !go_on(check.offset)) {
            check.stopped = true;
            return false;
        }
    }
    return std::ferror(file) == 0;
}

bool check_stopped(const image_check& check)
{
    return check.stopped;
}
