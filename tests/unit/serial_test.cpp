// The serial number in the image: its bytes in each form, the records found to hold it wherever
// it lies, those records rewritten, and the file of numbers' line.
#include "image/image_check.hpp"
#include "image/serial.hpp"
#include "system/serial_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace
{

// Only the low eight bits are written, high digit first: 0x1A5 gives "A5". The digits are upper
// case because the expected texts compare whole strings, letter case included.
std::string hex2(unsigned value)
{
    constexpr std::string_view digits = "0123456789ABCDEF";
    return {digits[(value >> 4U) & 0xFU], digits[value & 0xFU]};
}

// A record of the type with its address and data, its checksum right.
std::string record(unsigned type, unsigned address, const std::vector<unsigned>& data)
{
    // The sum covers the count, both address bytes and the type here, and the data bytes as they
    // are written below. The high address byte needs no mask, since hex2 and the final sum both
    // keep only eight bits.
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8U) + (address & 0xFFU) + type;
    // (Appended one by one: GCC 12's optimiser takes ":" + a string for an overlapping copy.)
    std::string text(1, ':');
    // This is the order of the fields in an Intel HEX record: count, address high, address low,
    // type. memory_of reads them back at fixed places, so the order must stay the same in both.
    for (const unsigned byte :
         {static_cast<unsigned>(data.size()), address >> 8U, address & 0xFFU, type})
        text += hex2(byte);
    for (const unsigned byte : data) {
        text += hex2(byte);
        sum += byte;
    }
    // The checksum is what brings the sum of all bytes to zero modulo 256. For record(4, 0, {0,
    // 1}) the sum is 2 + 4 + 1 = 7, so the record ends with F9. The outer mask matters when the
    // low byte of the sum is 0: 0x100 would otherwise be left, and 00 is wanted.
    return text + hex2((0x100U - (sum & 0xFFU)) & 0xFFU);
}

// `count` data records of 16 bytes from `address` on, each byte its address's low byte.
std::vector<std::string> data_records(unsigned address, unsigned count)
{
    // Since a byte's value follows from its address, a number written in the wrong place changes
    // bytes that the comparison of the whole memory expects unchanged.
    std::vector<std::string> records;
    for (unsigned r = 0; r < count; ++r) {
        std::vector<unsigned> data;
        for (unsigned i = 0; i < 16; ++i)
            data.push_back((address + r * 16 + i) & 0xFFU);
        // The address field has 16 bits, so a run that passes 0xFFFF would start again at 0 with
        // no type 04 record put in between; a case that needs higher addresses adds its own base
        // record with joined.
        records.push_back(record(0, (address + r * 16) & 0xFFFFU, data));
    }
    return records;
}

// The image's bytes by their absolute addresses (types 02 and 04 read), as a judge apart from
// the code under test: every record must be valid.
std::map<std::uint32_t, unsigned> memory_of(const std::vector<std::string>& records)
{
    // Where two records hold the same address, the later one decides the value. Addresses that no
    // record holds are absent from the map, so comparing two maps also shows a byte that was added
    // or lost.
    std::map<std::uint32_t, unsigned> memory;
    std::uint32_t base = 0;
    bool segmented = false;
    for (const std::string& text : records) {
        EXPECT_EQ(record_fault(text, 1), "") << text;
        // The index is a character position, with the colon at 0: count at 1, address at 3 and 5,
        // type at 7, data from 9 on, two characters for each byte.
        const auto byte = [&text](std::size_t i) {
            return static_cast<unsigned>(std::stoul(text.substr(i, 2), nullptr, 16));
        };
        const unsigned type = byte(7);
        const unsigned offset = byte(3) * 256 + byte(5);
        // A base record replaces the one before it, of either type, and holds for the data records
        // that follow. A type 02 value is shifted by 4 bits and a type 04 value by 16, so 0x1000
        // under type 02 and 0x0001 under type 04 both give 0x10000.
        if (type == 2 || type == 4) {
            segmented = type == 2;
            base = (byte(9) * 256 + byte(11)) << (segmented ? 4U : 16U);
        } else if (type == 0) {
            // Under type 02 the offset wraps inside its segment: with base 0x10000, four bytes
            // from offset 0xFFFE go to 0x1FFFE, 0x1FFFF, 0x10000 and 0x10001. Under type 04 the
            // address simply runs on past 64 KiB.
            for (unsigned i = 0; i < byte(1); ++i)
                memory[base + (segmented ? (offset + i) & 0xFFFFU : offset + i)] = byte(9 + 2 * i);
        }
    }
    return memory;
}

// The image joined as one text, its records on lines of their own.
std::string text_of(const std::vector<std::string>& records)
{
    std::string text;
    for (const std::string& each : records)
        text += each + "\n";
    return text;
}

// One image with a number to place in it. The indices count from 0 over all the records, base
// records included; the end record goes last, so adding it does not shift them.
struct place_case {
    const char* name;
    std::vector<std::string> records; // the end record is added
    serial_field field;
    std::uint64_t number;
    std::vector<unsigned> expected;     // the number's bytes, first at field.address
    std::vector<std::uint64_t> indices; // the records found to hold them
};

// Joins the parts in the order given, which matters because a base record applies to what comes
// after it.
std::vector<std::string> joined(std::vector<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A new locator for each reading, since locate_bytes carries its state from one piece to the next
// and nothing here resets it.
serial_locator locator_for(const serial_field& field)
{
    serial_locator locator;
    locator.field = field;
    return locator;
}

// The locator after reading `text` in pieces of `piece` characters.
serial_locator located(const serial_field& field, std::string_view text, std::size_t piece)
{
    // The piece length must not be 0, or the loop would not advance; the last piece may be
    // shorter, as substr stops at the end of the text. With pieces of one character every record
    // is split between calls, so the locator has to keep the unfinished record. locate_end comes
    // after the last piece and before the results are read.
    serial_locator locator = locator_for(field);
    for (std::size_t at = 0; at < text.size(); at += piece)
        locate_bytes(locator, text.substr(at, piece));
    locate_end(locator);
    return locator;
}

// Keeps the order in which the records were found, so comparing with a case's indices checks the
// order as well as the choice.
std::vector<std::uint64_t> indices_of(const std::vector<serial_record>& found)
{
    std::vector<std::uint64_t> indices(found.size());
    std::ranges::transform(found, indices.begin(),
                           [](const serial_record& each) { return each.index; });
    return indices;
}

// The records with each found one rewritten to hold `bytes`, its length kept.
std::vector<std::string> patched_records(const place_case& c,
                                         const std::vector<std::string>& records,
                                         const serial_locator& locator, const serial_bytes& bytes)
{
    // Works on a copy, because the caller still needs the records as they were to work out the
    // expected memory. The use of at() makes an index outside the image end the test with an
    // exception instead of reading out of bounds.
    std::vector<std::string> patched = records;
    for (const serial_record& found : locator.found) {
        EXPECT_EQ(found.text, records.at(found.index)) << c.name;
        patched.at(found.index) = rewrite_record(found, bytes);
        EXPECT_EQ(patched.at(found.index).size(), found.text.size()) << c.name;
    }
    return patched;
}

// Compares the images as memory and not as text: the old memory with the number's bytes laid over
// it must equal the memory read from the patched records. memory_of also checks each patched
// record's checksum on the way.
void expect_rewritten(const place_case& c, const std::vector<std::string>& records,
                      const serial_locator& locator)
{
    // The number must fit its field before its bytes are asked for. A failed ASSERT leaves only
    // this helper, so the loop over the cases goes on.
    ASSERT_TRUE(serial_fits(c.field, c.number)) << c.name;
    const serial_bytes bytes = bytes_of_serial(c.field, c.number);
    const std::vector<std::string> patched = patched_records(c, records, locator, bytes);
    // Every other byte as it was, the number's in their places, every checksum right.
    auto expected = memory_of(records);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        ASSERT_EQ(bytes.at(i), c.expected[i]) << c.name << " byte " << i;
        expected[c.field.address + static_cast<std::uint32_t>(i)] = c.expected[i];
    }
    EXPECT_EQ(memory_of(patched), expected) << c.name;
}

// Checks the search first, then the rewriting, on the same locator. The indices are what shows
// that both records were found when two hold the same address, as the memory map keeps only the
// later one's bytes.
void expect_placed(const place_case& c)
{
    std::vector<std::string> records = c.records;
    records.emplace_back(":00000001FF");
    const std::string text = text_of(records);
    // Fed whole, and one character at a time: the same records found.
    for (const std::size_t piece : {text.size(), std::size_t{1}}) {
        const serial_locator locator = located(c.field, text, piece);
        EXPECT_EQ(locator.error, "") << c.name;
        EXPECT_EQ(missing_serial_address(locator), std::nullopt) << c.name;
        EXPECT_EQ(indices_of(locator.found), c.indices) << c.name;
        expect_rewritten(c, records, locator);
    }
}

// A case gives either an error or a missing address. When the error is not empty, the missing
// address is not compared.
struct refusal_case {
    const char* name;
    std::string text;
    serial_field field;
    std::optional<std::uint32_t> missing;
    std::string error;
};

// The text goes in as it stands, with no end record added, so each case decides where its end
// record lies or what is damaged.
void expect_refused(const refusal_case& c)
{
    serial_locator locator = locator_for(c.field);
    locate_bytes(locator, c.text);
    locate_end(locator);
    EXPECT_EQ(locator.error, c.error) << c.name;
    if (c.error.empty()) {
        EXPECT_EQ(missing_serial_address(locator), c.missing) << c.name;
    }
}

// One text of the file of numbers. When it is not taken, the remaining members are not looked at.
struct line_case {
    std::string contents;
    bool taken;
    std::uint64_t next;
    std::optional<std::uint64_t> last;
    std::string written; // the line with next + 1
};

// A text that is refused has no value to read, so the check stops after that. For the others, the
// last line writes the same number back and parses it again, which must give the same next number.
void expect_line(const line_case& c)
{
    const auto line = parse_serial_line(c.contents);
    ASSERT_EQ(line.has_value(), c.taken) << c.contents;
    if (!line)
        return;
    EXPECT_EQ(line->next, c.next) << c.contents;
    EXPECT_EQ(line->last, c.last) << c.contents;
    EXPECT_EQ(serial_line_text(*line, line->next + 1), c.written) << c.contents;
    EXPECT_EQ(parse_serial_line(serial_line_text(*line, line->next))->next, c.next);
}

} // namespace

TEST(serial, the_number_is_written_in_its_records_wherever_it_lies)
{
    using enum serial_format;
    // The across-chunks case starts at 1999 * 16 + 14 = 31998: two bytes end record 1999 and two
    // begin record 2000. Decimal fields hold ASCII digits padded with zeros on the left, so 1042
    // in six bytes is "001042". In the case of type 04 after type 02 both bases are 0x10000, and
    // adding them instead of replacing one would give 0x20000.
    const std::vector<place_case> cases = {
        {"start of a record",
         data_records(0, 4),
         {0x10, 4, le},
         0x11223344,
         {0x44, 0x33, 0x22, 0x11},
         {1}},
        {"middle of a record",
         data_records(0, 4),
         {0x16, 4, be},
         0x11223344,
         {0x11, 0x22, 0x33, 0x44},
         {1}},
        {"end of a record", data_records(0, 4), {0x1C, 4, le}, 7, {7, 0, 0, 0}, {1}},
        {"across two records",
         data_records(0, 4),
         {0x1E, 4, be},
         0xA1B2C3D4,
         {0xA1, 0xB2, 0xC3, 0xD4},
         {1, 2}},
        {"across two chunks",
         data_records(0, 2002),
         {1999 * 16 + 14, 4, le},
         0x0A0B0C0D,
         {0x0D, 0x0C, 0x0B, 0x0A},
         {1999, 2000}},
        {"one byte", data_records(0, 2), {5, 1, le}, 0xFE, {0xFE}, {0}},
        {"eight bytes",
         data_records(0, 2),
         {4, 8, be},
         0x0102030405060708,
         {1, 2, 3, 4, 5, 6, 7, 8},
         {0}},
        {"eight bytes, the largest",
         data_records(0, 2),
         {4, 8, le},
         0xFFFFFFFFFFFFFFFF,
         {255, 255, 255, 255, 255, 255, 255, 255},
         {0}},
        {"decimal", data_records(0, 2), {2, 6, dec}, 1042, {'0', '0', '1', '0', '4', '2'}, {0}},
        {"decimal, twenty digits",
         data_records(0, 3),
         {0, 20, dec},
         18446744073709551615U,
         {'1', '8', '4', '4', '6', '7', '4', '4', '0', '7',
          '3', '7', '0', '9', '5', '5', '1', '6', '1', '5'},
         {0, 1}},
        // The same offsets under another extended linear address are not the number's.
        {"under type 04",
         joined({data_records(0x20, 2), {record(4, 0, {0x00, 0x08})}, data_records(0x20, 2)}),
         {0x80020, 2, le},
         0xBEEF,
         {0xEF, 0xBE},
         {3}},
        // Segment 0x1000 starts at 0x10000; its offsets wrap at 64 KiB.
        {"under type 02",
         joined({data_records(0x40, 1),
                 {record(2, 0, {0x10, 0x00})},
                 data_records(0x40, 1),
                 data_records(0xFFF0, 1)}),
         {0x10042, 3, be},
         0x123456,
         {0x12, 0x34, 0x56},
         {2}},
        {"type 02 wraps at 64 KiB",
         joined({{record(2, 0, {0x10, 0x00})}, {record(0, 0xFFFE, {1, 2, 3, 4})}}),
         {0x10000, 2, le},
         0x5A5B,
         {0x5B, 0x5A},
         {1}},
        {"type 04 after type 02",
         joined({{record(2, 0, {0x10, 0x00})}, {record(4, 0, {0, 1})}, data_records(0, 1)}),
         {0x10000, 1, le},
         9,
         {9},
         {2}},
        // Two records that both hold the address: both get the number.
        {"held twice",
         joined({data_records(0, 1), data_records(0, 1)}),
         {3, 1, le},
         0x77,
         {0x77},
         {0, 1}},
    };
    for (const place_case& c : cases)
        expect_placed(c);
}

// Two outcomes are told apart: a field with a byte that no record holds, reported by its first
// missing address, and a damaged record that covers the field, reported as an error.
TEST(serial, an_image_without_the_placeholder_or_with_it_damaged_is_refused)
{
    const std::string two = text_of(data_records(0, 2));
    std::string bad_sum = two;
    // The first record sums to 0x88, so its checksum is 78, and flipping the lowest bit of the
    // last character gives 79. That is still a hex digit, so the fault is the sum and not an
    // invalid character.
    bad_sum[bad_sum.find('\n') - 1] ^= 1; // the first record's checksum
    const std::vector<refusal_case> cases = {
        {"past the image", two + ":00000001FF\n", {0x1E, 4, serial_format::le}, 0x20, ""},
        {"before a gap",
         text_of({record(0, 0, {1, 2}), record(0, 4, {5, 6})}) + ":00000001FF\n",
         {1, 4, serial_format::le},
         2,
         ""},
        {"after the end record", ":00000001FF\n" + two, {0, 1, serial_format::le}, 0, ""},
        {"under another linear address",
         text_of({record(4, 0, {0, 1})}) + two + ":00000001FF\n",
         {0, 1, serial_format::le},
         0,
         ""},
        {"high address", two + ":00000001FF\n", {0xFFFFFFFF, 1, serial_format::le}, 0xFFFFFFFF, ""},
        {"a damaged record that holds it",
         "\r\n" + bad_sum + ":00000001FF\n",
         {0, 1, serial_format::le},
         std::nullopt,
         "Enregistrement invalide ligne 2 : somme de controle " +
             bad_sum.substr(bad_sum.find('\n') - 2, 2) + ", attendue " +
             bad_sum.substr(bad_sum.find('\n') - 2, 1) +
             std::string(1, static_cast<char>(bad_sum[bad_sum.find('\n') - 1] ^ 1))},
        {"too short to be sound",
         "  :1000000001\n:00000001FF\n",
         {0, 1, serial_format::le},
         std::nullopt,
         "Enregistrement invalide ligne 1 : longueur 11, attendue 43"},
    };
    for (const refusal_case& c : cases)
        expect_refused(c);
    // A damaged record that does not hold the number is the image check's business alone.
    serial_locator elsewhere = locator_for({0x10, 1, serial_format::le});
    // The damaged record holds 0x00 to 0x0F and the field is the byte at 0x10, in the sound record
    // after it. The text also ends without a line feed, so its last record is complete only at
    // locate_end.
    locate_bytes(elsewhere, bad_sum + ":00000001FF");
    locate_end(elsewhere);
    EXPECT_EQ(elsewhere.error, "");
    EXPECT_EQ(missing_serial_address(elsewhere), std::nullopt);
    // The address is always written with eight upper-case hex digits, padded with zeros.
    EXPECT_EQ(serial_missing_message(0x2A), "Numero de serie hors de l'image : 0x0000002A");
    EXPECT_EQ(serial_missing_message(0xFFFFFFFF), "Numero de serie hors de l'image : 0xFFFFFFFF");
}

TEST(serial, a_number_fits_its_bytes_or_the_numbers_have_run_out)
{
    using enum serial_format;
    struct fits_case {
        serial_field field;
        std::uint64_t number;
        bool fits;
    };
    // Each limit is tried from one side or both: 255 and 256 for one byte, 999 and 1000 for three
    // decimal digits. 0x0100000000000000 is the smallest number that needs an eighth byte.
    const std::vector<fits_case> fits = {
        {{0, 1, le}, 255, true},
        {{0, 1, be}, 256, false},
        {{0, 8, le}, 0xFFFFFFFFFFFFFFFF, true},
        {{0, 7, le}, 0x0100000000000000, false},
        {{0, 3, dec}, 999, true},
        {{0, 3, dec}, 1000, false},
        {{0, 1, dec}, 0, true},
    };
    for (const fits_case& c : fits)
        EXPECT_EQ(serial_fits(c.field, c.number), c.fits) << c.number;
    // Asks whether `count` numbers can be taken from `next` on, with `most` as the largest number
    // that fits the field.
    struct left_case {
        std::uint64_t next;
        std::optional<std::uint64_t> last;
        std::uint64_t count;
        std::uint64_t most;
        bool left;
    };
    // Both ends count: 5 to 9 is five numbers, and 250 to 255 is six. The lower of the two limits
    // decides, so 256 is refused with a last of 1000. A next number already past the last, 10
    // after 9, means none left and must not wrap round in an unsigned subtraction.
    const std::vector<left_case> left = {
        // The numbers left in a line: up to its last, and up to the largest that fits.
        {5, 9, 5, 100, true},
        {5, 9, 6, 100, false},
        {9, 9, 1, 100, true},
        {10, 9, 1, 100, false},
        {250, std::nullopt, 6, 255, true},
        {250, std::nullopt, 7, 255, false},
        {256, 1000, 1, 255, false},
        // The next number after the very last could not be written back.
        {1, std::nullopt, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF, false},
        {1, std::nullopt, 0xFFFFFFFFFFFFFFFE, 0xFFFFFFFFFFFFFFFF, true},
    };
    for (const left_case& c : left) {
        // Only the two numbers are set; the line's other members keep their defaults.
        serial_line line;
        line.next = c.next;
        line.last = c.last;
        EXPECT_EQ(serial_numbers_left(line, c.count, c.most), c.left) << c.next << " " << c.count;
    }
}

TEST(serial_file, its_line_is_read_and_written_back_in_its_base)
{
    // The next number keeps its digit count and grows only when it must: 0041 becomes 0042, 999
    // becomes 1000. Hex is written back with a 0x prefix and upper-case digits, while the last
    // number keeps its own spelling, as 0X1Ab does. Separators become one space and the line end
    // one LF. Trailing blanks are accepted, but a leading blank, a sign, a third number or a
    // second line is refused, as is a number over 64 bits.
    const std::vector<line_case> cases = {
        {"1042", true, 1042, std::nullopt, "1043\n"},
        {"1042\n", true, 1042, std::nullopt, "1043\n"},
        {"1042 1999\r\n", true, 1042, 1999, "1043 1999\n"},
        {"0x00ff\t \t0X1Ab\n", true, 255, 0x1AB, "0x0100 0X1Ab\n"},
        {"0x0FFF", true, 0xFFF, std::nullopt, "0x1000\n"},
        {"0041 99", true, 41, 99, "0042 99\n"},
        {"999", true, 999, std::nullopt, "1000\n"},
        {"0Xfe", true, 254, std::nullopt, "0xFF\n"},
        {"7 9  \n", true, 7, 9, "8 9\n"},
        {"18446744073709551614", true, 18446744073709551614U, std::nullopt,
         "18446744073709551615\n"},
        {"18446744073709551616", false, 0, std::nullopt, ""},
        {"0x10000000000000000", false, 0, std::nullopt, ""},
        {"", false, 0, std::nullopt, ""},
        {"\n", false, 0, std::nullopt, ""},
        {" 5", false, 0, std::nullopt, ""},
        {"5 6 7", false, 0, std::nullopt, ""},
        {"5\n6", false, 0, std::nullopt, ""},
        {"5\n\n", false, 0, std::nullopt, ""},
        {"-5", false, 0, std::nullopt, ""},
        {"+5", false, 0, std::nullopt, ""},
        {"0x", false, 0, std::nullopt, ""},
        {"12a", false, 0, std::nullopt, ""},
        {"5,6", false, 0, std::nullopt, ""},
    };
    for (const line_case& c : cases)
        expect_line(c);
}
