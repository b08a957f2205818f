// The serial number in the image: --serial's value, the number's bytes, the records that hold
// them found in one reading of the source, and those records rewritten.
#include "image/serial.hpp"

#include "image/characters.hpp"
#include "image/chunking.hpp"
#include "image/image_check.hpp"
#include "system/serial_file.hpp"

#include <algorithm>

namespace
{

// Gives 16 for a character that is no digit, a value no real digit has, so byte_of can test it
// with a plain comparison.
unsigned hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned>(c - 'A' + 10);
    return 16;
}

// The byte of the two digits at `at`, or nothing when either is no hexadecimal digit.
std::optional<unsigned> byte_of(std::string_view record, std::size_t at)
{
    // A record cut short gives nothing here instead of a read past its end.
    if (at + 2 > record.size())
        return std::nullopt;
    const unsigned high = hex_digit(record[at]);
    const unsigned low = hex_digit(record[at + 1]);
    if (high > 15 || low > 15)
        return std::nullopt;
    return high * 16 + low;
}

void put_byte(std::string& record, std::size_t at, unsigned value)
{
    constexpr std::string_view digits = "0123456789ABCDEF";
    record[at] = digits[(value >> 4U) & 0xFU];
    record[at + 1] = digits[value & 0xFU];
}

// A record's fields as its first nine characters give them: the byte count, the address, the
// type; nothing when they are not there to read.
struct record_head {
    unsigned count = 0;
    unsigned address = 0;
    unsigned type = 0;
};

// Reads only the fields, high address byte first: ":10010000" gives count 16, address 0x0100, type
// 0. Length and checksum stay unjudged, so the count may promise more bytes than the record holds.
std::optional<record_head> head_of(std::string_view record)
{
    if (record.empty() || record[0] != ':')
        return std::nullopt;
    const auto count = byte_of(record, 1);
    const auto high = byte_of(record, 3);
    const auto low = byte_of(record, 5);
    const auto type = byte_of(record, 7);
    if (!count || !high || !low || !type)
        return std::nullopt;
    return record_head{*count, *high * 256 + *low, *type};
}

// The address of a data record's byte `i`.
std::uint32_t address_of(const serial_locator& locator, unsigned offset, unsigned i)
{
    // A segmented address wraps inside its 64 KiB: base 0x10000, offset 0xFFFF, byte 1 gives
    // 0x10000, not 0x20000. The linear form below runs on into the next 64 KiB.
    if (locator.segmented)
        return locator.base + ((offset + i) & 0xFFFFU);
    return locator.base + offset + i;
}

// Takes a whole record (or its first max_record_length + 1 characters).
void judge(serial_locator& locator, std::string_view record)
{
    // Counted before any return, so that malformed records and those after the end record also
    // take an index; patch_chunk finds lines by it.
    const std::uint64_t index = locator.records++;
    if (locator.ended || !locator.error.empty())
        return;
    const auto head = head_of(record);
    if (!head)
        return;
    // Judged only for a record that counts: one that holds the number, or sets the address base.
    const auto fault = [&locator, record] {
        // The column comes from where locate_bytes saw the record start, so those fields must
        // still describe this record when it is judged.
        return record_fault(record, locator.partial_offset - locator.partial_line_start + 1);
    };
    if (head->type == 0) {
        // One entry for each data byte: its place in the number, or -1 when it lies outside the
        // field.
        serial_record found{index, {}, std::vector<int>(head->count, -1)};
        bool holds = false;
        for (unsigned i = 0; i < head->count; ++i) {
            const std::uint32_t at = address_of(locator, head->address, i);
            // Wraps to a large value when `at` is below the field, hence the first test below.
            // Comparing distances also avoids computing the field's end, which would wrap to 0 for
            // 4 bytes at 0xFFFFFFFC.
            const std::uint32_t from = at - locator.field.address;
            if (at >= locator.field.address && from < locator.field.bytes) {
                found.number_byte[i] = static_cast<int>(from);
                holds = true;
            }
        }
        // A record without fault has exactly 11 + 2 * count characters, which rewrite_record
        // relies on when it writes at positions taken from number_byte.
        const std::string why = holds ? fault() : std::string();
        if (!why.empty())
            locator.error = "Enregistrement invalide ligne " +
                            std::to_string(locator.partial_line) + " : " + why;
        else if (holds) {
            found.text = std::string(record);
            locator.found.push_back(std::move(found));
        }
    } else if ((head->type == 2 || head->type == 4) && fault().empty()) {
        // The fault check has already required two data bytes, so both reads succeed. Data 0800
        // gives base 0x08000000 for type 4; data 1000 gives 0x10000 for type 2.
        const unsigned value =
            byte_of(record, 9).value_or(0) * 256 + byte_of(record, 11).value_or(0);
        locator.segmented = head->type == 2;
        locator.base = locator.segmented ? value << 4U : value << 16U;
    }
    if (is_end_record(record))
        locator.ended = true;
}

} // namespace

std::optional<serial_field> parse_serial_field(std::string_view text)
{
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
        const std::size_t comma = text.find(',', at);
        // Without a further comma the length is huge and substr clips it to the rest of the text.
        // After a trailing comma `at` equals the size, which gives an empty field.
        fields.push_back(text.substr(at, comma - at));
        if (comma == std::string_view::npos)
            break;
        at = comma + 1;
    }
    if (fields.size() > 3)
        return std::nullopt;
    serial_field field;
    const auto address = parse_whole_number(fields[0]);
    if (!address || *address > 0xFFFFFFFFU)
        return std::nullopt;
    field.address = static_cast<std::uint32_t>(*address);
    // The format is read before the byte count because the largest count allowed depends on it.
    if (fields.size() == 3) {
        if (fields[2] == "le")
            field.format = serial_format::le;
        else if (fields[2] == "be")
            field.format = serial_format::be;
        else if (fields[2] == "dec")
            field.format = serial_format::dec;
        else
            return std::nullopt;
    }
    if (fields.size() >= 2) {
        const auto bytes = parse_whole_number(fields[1]);
        const unsigned most = field.format == serial_format::dec ? most_serial_bytes : 8;
        if (!bytes || *bytes < 1 || *bytes > most)
            return std::nullopt;
        field.bytes = static_cast<unsigned>(*bytes);
    }
    // Added in 64 bits so the sum can't wrap: 4 bytes at 0xFFFFFFFC end on the last address and
    // pass, 5 bytes are refused. This also covers a count left at its default.
    if (std::uint64_t{field.address} + field.bytes - 1 > 0xFFFFFFFFU)
        return std::nullopt;
    return field;
}

bool serial_fits(const serial_field& field, std::uint64_t number)
{
    return number <= largest_serial(field);
}

std::uint64_t largest_serial(const serial_field& field)
{
    // Eight bytes are set apart because shifting a 64-bit value by 64 is undefined. Two bytes give
    // 65535.
    if (field.format != serial_format::dec)
        return field.bytes >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * field.bytes)) - 1;
    // The largest 64-bit number has 20 decimal digits, so it fits, while 10 to the power 20 would
    // overflow below; 10 to the power 19 still fits.
    if (field.bytes >= 20)
        return ~std::uint64_t{0};
    std::uint64_t largest = 1;
    for (unsigned i = 0; i < field.bytes; ++i)
        largest *= 10;
    return largest - 1;
}

// Works on a copy, so `text` is untouched when the result is false. `records` must be in rising
// index order, as judge appends them, because the line position only moves forward.
bool patch_chunk(std::string& text, std::uint64_t first, const std::vector<serial_record>& records,
                 const serial_bytes& bytes)
{
    std::string patched = text;
    std::uint64_t line = 0;
    std::size_t at = 0;
    for (const serial_record& record : records) {
        // The first test keeps the unsigned subtraction in the second, and those below, from
        // wrapping.
        if (record.index < first || record.index - first >= chunk_record_limit)
            continue;
        // Steps over one line feed per record: with `first` 100 and index 103, three of them. The
        // text must therefore hold one record a line.
        for (; line < record.index - first && at != std::string::npos; ++line) {
            at = patched.find('\n', at);
            at = at == std::string::npos ? at : at + 1;
        }
        // Refuses a line that differs from the record found earlier, so that no other record gets
        // overwritten.
        if (at == std::string::npos || patched.compare(at, record.text.size(), record.text) != 0)
            return false;
        // The new record is as long as the old one, so `at` still marks the start of this line for
        // the next record.
        patched.replace(at, record.text.size(), rewrite_record(record, bytes));
    }
    text = std::move(patched);
    return true;
}

// 0x1234 in two bytes is 34 12 for le and 12 34 for be; 42 in four dec bytes is the characters
// 0042. A number above largest_serial would lose its high digits, so serial_fits comes first.
serial_bytes bytes_of_serial(const serial_field& field, std::uint64_t number)
{
    serial_bytes bytes{};
    for (unsigned i = 0; i < field.bytes; ++i) {
        const unsigned from_low = field.format == serial_format::le ? i : field.bytes - 1 - i;
        if (field.format == serial_format::dec) {
            bytes.at(field.bytes - 1 - i) = static_cast<unsigned char>('0' + number % 10);
            number /= 10;
        } else {
            bytes.at(i) = static_cast<unsigned char>(number >> (8 * from_low)); // from_low < 8
        }
    }
    return bytes;
}

// Pieces may cut a record anywhere: `partial` carries it over, and it is judged only at the white
// space after it or in locate_end.
void locate_bytes(serial_locator& locator, std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (!is_space(c)) {
            // The whole run of characters up to white space, taken at once.
            if (locator.partial.empty()) {
                locator.partial_offset = locator.offset + i;
                locator.partial_line = locator.line;
                locator.partial_line_start = locator.line_start;
            }
            std::size_t end = i + 1;
            while (end < bytes.size() && !is_space(bytes[end]))
                ++end;
            // Keeps one character more than a valid record, enough for record_fault to see that it
            // is too long; the rest of the run is skipped, which bounds the memory used.
            const std::size_t room =
                max_record_length + 1 - std::min(locator.partial.size(), max_record_length + 1);
            locator.partial.append(bytes.substr(i, std::min(end - i, room)));
            locator.last = bytes[end - 1];
            // The loop's own increment then lands on the white space, or ends the piece.
            i = end - 1;
            continue;
        }
        if (!locator.partial.empty()) {
            judge(locator, locator.partial);
            locator.partial.clear();
        }
        // In CR LF the CR counts the line and the LF doesn't, yet both move line_start, which ends
        // up after the LF. `last` makes this work across pieces.
        if (c == '\r' || (c == '\n' && locator.last != '\r'))
            ++locator.line;
        if (c == '\r' || c == '\n')
            locator.line_start = locator.offset + i + 1;
        locator.last = c;
    }
    locator.offset += bytes.size();
}

// Needed after the last piece when no white space follows the final record; missing_serial_address
// would otherwise overlook it.
void locate_end(serial_locator& locator)
{
    if (!locator.partial.empty()) {
        judge(locator, locator.partial);
        locator.partial.clear();
    }
}

std::optional<std::uint32_t> missing_serial_address(const serial_locator& locator)
{
    // The number may be spread over several records, so each of its bytes is looked for in all of
    // them; the lowest one not held is reported.
    for (unsigned k = 0; k < locator.field.bytes; ++k) {
        const bool held = std::ranges::any_of(locator.found, [k](const serial_record& record) {
            return std::ranges::find(record.number_byte, static_cast<int>(k)) !=
                   record.number_byte.end();
        });
        if (!held)
            return locator.field.address + k;
    }
    return std::nullopt;
}

std::string serial_missing_message(std::uint32_t address)
{
    constexpr std::string_view digits = "0123456789ABCDEF";
    std::string text = "Numero de serie hors de l'image : 0x";
    for (int shift = 28; shift >= 0; shift -= 4)
        text += digits[(address >> static_cast<unsigned>(shift)) & 0xFU];
    return text;
}

std::string rewrite_record(const serial_record& record, const serial_bytes& bytes)
{
    std::string text = record.text;
    for (std::size_t j = 0; j < record.number_byte.size(); ++j) {
        // Data byte j starts at 9 + 2 * j, after the colon and the eight digits of count, address
        // and type.
        if (record.number_byte[j] >= 0)
            put_byte(text, 9 + 2 * j, bytes.at(static_cast<std::size_t>(record.number_byte[j])));
    }
    unsigned sum = 0;
    for (std::size_t at = 1; at + 2 < text.size(); at += 2)
        sum += byte_of(text, at).value_or(0);
    // The checksum makes all bytes sum to 0 modulo 256: ":0100000005FA" with its data byte set to
    // 07 sums to 8 and gets F8. The outer mask turns 0x100 into 00 when the sum is already 0.
    put_byte(text, text.size() - 2, (0x100U - (sum & 0xFFU)) & 0xFFU);
    return text;
}
