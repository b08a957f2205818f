// The image check over a table of sources, each fed whole and in pieces of every size, alone and
// after a run of valid records, by each scan path: the verdict, the line and offset of the first
// error, its message and the number of records.
#include "image/image_check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

namespace
{

// A record with a correct checksum, plus `checksum_error`.
std::string record(unsigned type, unsigned address, const std::vector<unsigned>& data,
                   unsigned checksum_error = 0)
{
    // The text is built byte by byte while sum adds up the same bytes, so the checksum always
    // follows from the fields written before it. For type 0, address 0x10 and data 1 to 4 the sum
    // is 4 + 0x10 + 10 = 0x1E, the checksum is 0x100 - 0x1E = 0xE2, and the record reads
    // ":0400100001020304E2".
    std::string text = ":";
    unsigned sum = 0;
    const auto put = [&text, &sum](unsigned byte) {
        // Two digits and the terminating null fill the array exactly; the mask keeps a larger
        // value from needing more digits.
        std::array<char, 3> digits{};
        std::snprintf(digits.data(), digits.size(), "%02X", byte & 0xFFU);
        text += digits.data();
        sum += byte;
    };
    put(static_cast<unsigned>(data.size()));
    put(address >> 8U);
    // The whole address is added to sum here, though only its low byte is printed. That does no
    // harm, as the checksum uses only the low eight bits of sum.
    put(address);
    put(type);
    for (const unsigned byte : data)
        put(byte);
    // The argument is worked out before put adds to sum. When the low byte of sum is 0 the value
    // is 0x100, which the mask in put turns into "00".
    put(0x100U - (sum & 0xFFU) + checksum_error);
    return text;
}

// 19 characters: the start code, 8 digits of count, address and type, 8 of data and 2 of checksum.
// Lengths, columns and cut positions in the table below rest on this.
const std::string data_line = record(0, 0x10, {1, 2, 3, 4});
// 11 characters, the length of a record without data.
const std::string end_line = ":00000001FF";

std::string lower_case(std::string text)
{
    // std::tolower is undefined for negative values other than EOF, which a plain char may hold,
    // hence the cast to unsigned char.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

struct verdict {
    bool failed = false;
    std::uint64_t line = 0;
    std::uint64_t offset = 0;
    std::string message;
    std::uint64_t records = 0;
    // The defaulted comparison covers every field, so a field added here is compared in every test
    // that uses verdicts.
    bool operator==(const verdict&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// verdict; otherwise a failed comparison shows only the bytes of the object.
void PrintTo( // NOLINT(readability-identifier-naming): the name GoogleTest looks for
    const verdict& v, std::ostream* out)
{
    *out << (v.failed ? "refused" : "valid") << ", line " << v.line << ", offset " << v.offset
         << ", " << v.records << " records, \"" << v.message << '"';
}

verdict verdict_of(const image_check& check)
{
    // The file name given here is the one the table expects in the message about a missing end
    // record.
    return {check_failed(check), check.error_line, check.error_offset,
            check_message(check, "prog.hex"), check.records};
}

// The source fed in pieces of `piece` bytes (the last one shorter), read by the scan path.
verdict check_in_pieces(const std::string& source, std::size_t piece, scan_path path)
{
    image_check check;
    // The path is chosen before the first byte is fed, so that one path reads the whole source.
    check.scan = path;
    // piece must not be 0, or the loop would never advance. substr shortens the last piece by
    // itself, and for an empty source check_bytes is not called at all, only check_end.
    for (std::size_t at = 0; at < source.size(); at += piece)
        check_bytes(check, std::string_view(source).substr(at, piece));
    check_end(check);
    return verdict_of(check);
}

// The source fed in two pieces, cut at `cut`, the second one preceded by an empty piece.
verdict check_cut_at(const std::string& source, std::size_t cut, scan_path path)
{
    image_check check;
    check.scan = path;
    check_bytes(check, std::string_view(source).substr(0, cut));
    // An empty piece in the middle of a record, or between CR and LF, must leave the state of the
    // check as it was.
    check_bytes(check, {});
    check_bytes(check, std::string_view(source).substr(cut));
    check_end(check);
    return verdict_of(check);
}

struct source_case {
    const char* name;
    std::string source;
    // For a source without an end record this is the line on which the source ends: 3 after two
    // records that each have a line end, 1 for an empty source.
    std::uint64_t line;  // of the error, 0 for a valid image or one without an end record
    std::string message; // empty for a valid image
    // Only valid rows fill this in; for refused ones expect_verdict takes the count from the check
    // of the whole source.
    std::uint64_t records = 0;
};

// Names a failing parameter by its case, in place of a dump of a source that may hold control
// characters.
void PrintTo( // NOLINT(readability-identifier-naming): the name GoogleTest looks for
    const source_case& c, std::ostream* out)
{
    *out << c.name;
}

std::string refused(const std::string& reason)
{
    // The reason begins with the line number, so that it follows the word "ligne", by which
    // after_valid_records finds the numbers to shift.
    return "Enregistrement invalide ligne " + reason;
}

// 603 characters, more than any record can have. Its count field, 10 in hexadecimal, announces 16
// data bytes, hence the expected length 11 + 2 * 16 = 43 in the message.
const std::string long_record = ":10" + std::string(600, 'A');
// With 255 data bytes, the most a two-digit count can hold, the record has 11 + 2 * 255 = 521
// characters, the limit named in the messages.
const std::string longest = record(0, 0, std::vector<unsigned>(255, 0xA5));

const std::vector<source_case> source_cases = {
    // One rule broken a row, in the order a record is judged.
    {"a record not starting with the start code",
     data_line + "\n" + data_line.substr(1) + "\n" + end_line + "\n", 2,
     refused("2 : premier caractere \"0\", attendu \":\"")},
    {"a character that is no digit",
     data_line + "\n" + data_line.substr(0, 5) + "G" + data_line.substr(6) + "\n" + end_line, 2,
     refused("2 : caractere \"G\" en colonne 6, attendu un chiffre hexadecimal")},
    {"a control character in a record, shown by its code",
     "  " + data_line.substr(0, 3) + std::string(1, '\0') + data_line.substr(4) + "\n" + end_line,
     1, refused("1 : caractere 0x00 en colonne 6, attendu un chiffre hexadecimal")},
    {"a byte above 0x7F", data_line.substr(0, 9) + "\xE9" + data_line.substr(10) + "\n" + end_line,
     1, refused("1 : caractere 0xE9 en colonne 10, attendu un chiffre hexadecimal")},
    {"a record two digits short", data_line.substr(0, 17) + "\n" + end_line, 1,
     refused("1 : longueur 17, attendue 19")},
    {"a record two digits long", data_line + "00\n" + end_line, 1,
     refused("1 : longueur 21, attendue 19")},
    {"a start code alone", ":\n" + end_line, 1, refused("1 : longueur 1, attendue au moins 11")},
    {"a record longer than any valid one", data_line + "\n" + long_record + "\n" + end_line, 2,
     refused("2 : longueur plus de 521, attendue 43")},
    {"a type above 05", record(6, 0, {}) + "\n" + end_line, 1,
     refused("1 : type 06, attendu 00 a 05")},
    {"an end record with data", data_line + "\n" + record(1, 0, {0}), 2,
     refused("2 : nombre d'octets 01 pour le type 01, attendu 00")},
    {"an extended segment address of 4 bytes", record(2, 0, {0, 0, 0, 0}) + "\n" + end_line, 1,
     refused("1 : nombre d'octets 04 pour le type 02, attendu 02")},
    {"a start segment address of 2 bytes", record(3, 0, {0, 0}) + "\n" + end_line, 1,
     refused("1 : nombre d'octets 02 pour le type 03, attendu 04")},
    {"an extended linear address of 1 byte", record(4, 0, {0}) + "\n" + end_line, 1,
     refused("1 : nombre d'octets 01 pour le type 04, attendu 02")},
    {"a start linear address of 5 bytes", record(5, 0, {0, 0, 0, 0, 0}) + "\n" + end_line, 1,
     refused("1 : nombre d'octets 05 pour le type 05, attendu 04")},
    {"a wrong checksum", ":0400100001020304E7\n" + end_line, 1,
     refused("1 : somme de controle E7, attendue E2")},
    // A line ends at a LF, a CR LF or a CR alone.
    {"a wrong checksum after CR line ends",
     data_line + "\r" + data_line + "\r\r:0400100001020304E7\r" + end_line + "\r", 4,
     refused("4 : somme de controle E7, attendue E2")},
    {"a wrong checksum after mixed line ends",
     data_line + "\r\n" + data_line + "\r" + data_line + "\n\r\n\n:0400100001020304E7\n" + end_line,
     6, refused("6 : somme de controle E7, attendue E2")},
    {"the checksum of the example", "\n\n:0000000040\n" + end_line, 3,
     refused("3 : somme de controle 40, attendue 00")},
    {"a data record after the end record", data_line + "\n" + end_line + "\n" + data_line + "\n", 3,
     refused("3 : donnees apres l'enregistrement de fin (ligne 2)")},
    {"two end records", data_line + "\n" + end_line + "\n\n" + end_line + "\n", 4,
     refused("4 : second enregistrement de fin (ligne 2)")},
    {"a broken record after the end record", end_line + " x", 1,
     refused("1 : donnees apres l'enregistrement de fin (ligne 1)")},
    {"a Ctrl-Z after the end record", data_line + "\r\n" + end_line + "\r\n\x1A", 3,
     refused("3 : donnees apres l'enregistrement de fin (ligne 2)")},
    {"no end record", data_line + "\n" + data_line + "\n", 3,
     "Pas d'enregistrement de fin dans prog.hex"},
    {"an empty source", "", 1, "Pas d'enregistrement de fin dans prog.hex"},
    {"white space alone", " \n\t\r\n", 3, "Pas d'enregistrement de fin dans prog.hex"},
    {"a broken last record without a line end", data_line + "\n" + end_line.substr(0, 10), 2,
     refused("2 : longueur 10, attendue 11")},
    // Valid images.
    {"upper-case digits and LF line ends", data_line + "\n" + end_line + "\n", 0, "", 2},
    {"lower-case digits",
     lower_case(record(4, 0, {0xAB, 0xCD}) + "\n" + data_line + "\n") + end_line + "\n", 0, "", 3},
    {"digits of both cases", ":01AbCd00eF98\n" + end_line + "\n", 0, "", 2},
    {"CR LF line ends", data_line + "\r\n" + data_line + "\r\n" + end_line + "\r\n", 0, "", 3},
    {"no line end after the end record", data_line + "\n" + end_line, 0, "", 2},
    {"white space the chunking drops", "\n  " + data_line + " \t\r\n\f\v\n " + end_line + "  \n\n",
     0, "", 2},
    {"two records on one line", data_line + " " + data_line + "\r" + end_line, 0, "", 3},
    {"every record type",
     record(2, 0, {0x10, 0}) + "\n" + record(4, 0, {0, 1}) + "\n" +
         record(3, 0, {0, 0, 0x12, 0x34}) + "\n" + record(5, 0, {0, 0, 0x12, 0x34}) + "\n" +
         record(0, 0, {}) + "\n" + record(1, 0x1234, {}),
     0, "", 6},
    {"the longest record, 255 bytes", longest + "\n" + longest + "\n" + end_line, 0, "", 3},
};

// The offset of the first character of the line (from 1) in the source, lines ending at each LF,
// CR LF or CR.
std::uint64_t line_start(const std::string& source, std::uint64_t line)
{
    std::size_t at = 0;
    for (std::uint64_t n = 1; n < line; ++n) {
        at = source.find_first_of("\r\n", at) + 1;
        if (source[at - 1] == '\r' && at < source.size() && source[at] == '\n')
            ++at;
    }
    return at;
}

verdict expected_verdict(const source_case& c)
{
    // An empty message is what marks a row as valid; line and offset are then expected to stay 0.
    if (c.message.empty())
        return {false, 0, 0, "", c.records};
    // The message about a missing end record starts with "Pas", the others with "Enregistrement".
    // Its offset is the end of the source, while the others point to the start of the line, even
    // when the faulty record stands further along it.
    const bool missing_end = c.message.starts_with("Pas");
    return {true, c.line, missing_end ? c.source.size() : line_start(c.source, c.line), c.message,
            0};
}

// The case after a run of valid records of every length up to 91 characters, 60 of them on 45
// lines, with the white space between them of every kind, once longer than 64 characters: the
// records read many at a time by a wide scan path. Line numbers in the message follow.
source_case after_valid_records(const source_case& c)
{
    // (The long one is made by its length and then set: GCC 12 at -O3 warns falsely of
    // "\n" + std::string(...).)
    std::string long_blank(72, ' ');
    // The 70 spaces between two line ends make a stretch of white space longer than 64 characters.
    long_blank.front() = '\n';
    long_blank.back() = '\n';
    const std::vector<std::string> between = {"\n", "\r\n", " ", "\n\n", "\t\r\n", long_blank};
    std::string prefix;
    for (unsigned i = 0; i < 60; ++i) {
        // 7 and 41 have no common factor, so the first 41 rounds give every data count from 0 to
        // 40, and the records have 11 to 91 characters.
        std::vector<unsigned> data(i * 7 % 41, i);
        prefix += record(0, i, data) + between[i % between.size()];
    }
    // The source has to begin on a line of its own, or its line numbers would not shift by exactly
    // the number of line ends in the prefix. That number is 71: ten rounds of the six separators
    // with 7 line ends between them, and this one.
    prefix += "\n";
    const auto lines = static_cast<std::uint64_t>(std::ranges::count(prefix, '\n'));
    std::string message;
    std::string rest = c.message;
    const std::regex line_number("ligne ([0-9]+)");
    // A message may hold two line numbers, and both must shift: "ligne 3 ... (ligne 2)" becomes
    // "ligne 74 ... (ligne 73)". Column numbers and lengths do not follow "ligne" and stay as they
    // are.
    for (std::smatch found; std::regex_search(rest, found, line_number);) {
        // found refers to the characters of rest, so it has to be used up before rest is replaced.
        message += found.prefix().str() + "ligne " + std::to_string(std::stoull(found[1]) + lines);
        rest = found.suffix().str();
    }
    message += rest;
    // Zeros are kept, because they mark a valid row in line and a count not given in records. A
    // valid row of 2 records becomes one of 62.
    return {c.name, prefix + c.source, c.line == 0 ? 0 : c.line + lines, message,
            c.records == 0 ? 0 : c.records + 60};
}

// The order in the tuple matters: the tests unpack it, and the naming function reads it, as the
// case first and the scan path second.
class image_check_test : public testing::TestWithParam<std::tuple<source_case, scan_path>>
{
};

// The verdict on the source whole, in pieces of every size and cut at every place, by the path.
void expect_verdict(const source_case& c, scan_path path)
{
    verdict expected = expected_verdict(c);
    // One more than the size makes a single piece, and keeps the piece above 0 for an empty
    // source.
    const verdict whole = check_in_pieces(c.source, c.source.size() + 1, path);
    // Records are counted up to the error.
    if (expected.failed)
        expected.records = whole.records;
    EXPECT_EQ(whole, expected);
    // Every run reads from a fresh check. ASSERT leaves the function at the first size that
    // differs, so one fault does not give a failure for each size, and the cuts are then not
    // tried.
    for (std::size_t piece = 1; piece <= c.source.size(); ++piece)
        ASSERT_EQ(check_in_pieces(c.source, piece, path), expected) << "pieces of " << piece;
    // Both ends are included, so the first or the last piece may be empty too; an empty source is
    // still run once, at cut 0.
    for (std::size_t cut = 0; cut <= c.source.size(); ++cut)
        ASSERT_EQ(check_cut_at(c.source, cut, path), expected) << "cut at " << cut;
}

TEST_P(image_check_test, gives_the_same_verdict_in_pieces_of_every_size)
{
    const auto& [c, path] = GetParam();
    // GTEST_SKIP returns from the test, so nothing is scanned by a path the processor lacks.
    if (!scan_path_runs(path))
        GTEST_SKIP() << "this processor cannot run the scan path";
    expect_verdict(c, path);
}

TEST_P(image_check_test, gives_the_same_verdict_after_a_run_of_valid_records)
{
    const auto& [c, path] = GetParam();
    if (!scan_path_runs(path))
        GTEST_SKIP() << "this processor cannot run the scan path";
    expect_verdict(after_valid_records(c), path);
}

// A test's name: the case's name in letters, digits and '_', then the scan path's.
std::string test_name(const source_case& c, scan_path path)
{
    // The value of the scan path is the index, so the names must follow the order of its
    // enumerators. A path added without a name makes at() throw instead of reading past the array.
    constexpr std::array<const char*, 3> paths = {"portable", "sse2", "avx2"};
    std::string name = c.name;
    // GoogleTest accepts only letters, digits and '_' in these names and wants them unique, so two
    // rows must differ by more than punctuation. "a type above 05" gives "a_type_above_05_avx2".
    for (char& character : name)
        character = std::isalnum(static_cast<unsigned char>(character)) != 0 ? character : '_';
    return name + "_" + paths.at(static_cast<std::size_t>(path));
}

// Each row is paired with each scan path, including those this processor cannot run, which then
// show up as skipped.
INSTANTIATE_TEST_SUITE_P(sources, image_check_test,
                         testing::Combine(testing::ValuesIn(source_cases),
                                          testing::ValuesIn(scan_paths)),
                         [](const auto& param_info) {
                             return test_name(std::get<0>(param_info.param),
                                              std::get<1>(param_info.param));
                         });

TEST(image_check, counts_the_records_up_to_the_end_record)
{
    std::string source;
    for (unsigned i = 0; i < 4001; ++i)
        source += record(0, i, {i & 0xFFU}) + "\n";
    image_check check;
    check_bytes(check, source + end_line + "\n");
    check_end(check);
    EXPECT_FALSE(check_failed(check));
    EXPECT_EQ(check.records, 4002U);
    EXPECT_EQ(check.end_line, 4002U);
}

TEST(image_check, refuses_a_record_of_megabytes_as_soon_as_it_is_too_long)
{
    image_check check;
    // The first piece stops inside the record, after its count, so the excess length only shows in
    // a later piece.
    check_bytes(check, data_line + "\n:10");
    const std::string block(1U << 20U, 'A');
    check_bytes(check, block);
    // This stands before check_end and before any line end is fed: the refusal must come from the
    // length alone.
    ASSERT_TRUE(check_failed(check));
    EXPECT_EQ(check_message(check, "prog.hex"),
              "Enregistrement invalide ligne 2 : longueur plus de 521, attendue 43");
    for (int i = 0; i < 8; ++i)
        check_bytes(check, block);
    check_end(check);
    EXPECT_EQ(check.error_line, 2U);
    // 19 characters of data_line and its line end come first, so the refused line starts at offset
    // 20.
    EXPECT_EQ(check.error_offset, data_line.size() + 1);
}

TEST(image_check, changes_nothing_once_an_error_is_found)
{
    image_check check;
    // The checksum is right, as 06 + FA is 0x100, so the type is the only thing to refuse.
    check_bytes(check, "\n:00000006FA\n");
    const std::string message = check_message(check, "prog.hex");
    check_bytes(check, "\n\n" + end_line + "\nxyz\n");
    check_end(check);
    EXPECT_EQ(check_message(check, "prog.hex"), message);
    EXPECT_EQ(check.error_line, 2U);
    EXPECT_EQ(check.error_offset, 1U);
    // check_end came after the error, so it must not report a missing end record as well.
    EXPECT_FALSE(check.missing_end);
}

TEST(image_check, has_no_message_while_no_error_is_found)
{
    image_check check;
    // The end record is still to come, but its absence is no error before check_end is called.
    check_bytes(check, data_line + "\n");
    EXPECT_FALSE(check_failed(check));
    EXPECT_EQ(check_message(check, "prog.hex"), "");
}

// check_file reads the whole file from where it stands; a file that can't be read gives false.
class check_file_test : public testing::Test
{
  protected:
    // This runs after a failed ASSERT as well. Removing a path that does not exist is no error,
    // which matters for the test that writes no file.
    void TearDown() override { std::filesystem::remove(path_); }
    // Set once per test object, so TearDown removes the same path that the test wrote.
    std::filesystem::path path_ =
        std::filesystem::temp_directory_path() /
        ("hexsend-check-" + std::to_string(testing::UnitTest::GetInstance()->random_seed()) +
         ".hex");
};

TEST_F(check_file_test, checks_a_file_larger_than_its_blocks)
{
    std::string source;
    for (unsigned i = 0; i < 20000; ++i)
        source += record(0, i, {i & 0xFFU, 1, 2}) + "\r\n";
    std::ofstream(path_, std::ios::binary) << source << "junk\n" << end_line << '\n';
    std::FILE* const file = std::fopen(path_.string().c_str(), "rb");
    ASSERT_NE(file, nullptr);
    image_check check;
    EXPECT_TRUE(check_file(file, check));
    std::fclose(file);
    check_end(check);
    EXPECT_EQ(check_message(check, "prog.hex"),
              "Enregistrement invalide ligne 20001 : premier caractere \"j\", attendu \":\"");
    EXPECT_EQ(check.error_offset, source.size());
}

// The offsets that check_file tells after each block of a valid image of 10,000 records, until
// `go_on` (given how many it was told) says to stop; `stopped` tells whether it was stopped.
std::vector<std::uint64_t> offsets_told(const std::filesystem::path& path, std::size_t blocks,
                                        bool& stopped)
{
    std::string source;
    for (unsigned i = 0; i < 10000; ++i)
        source += record(0, i, {i & 0xFFU, 1, 2}) + "\n";
    std::ofstream(path, std::ios::binary) << source << end_line << '\n';
    std::FILE* const file = std::fopen(path.string().c_str(), "rb");
    std::vector<std::uint64_t> told;
    image_check check;
    check_file(file, check, [&told, blocks](std::uint64_t offset) {
        told.push_back(offset);
        return told.size() < blocks;
    });
    std::fclose(file);
    stopped = check_stopped(check);
    return told;
}

// After each block of 64 KiB, the check tells how far it read, and stops when told to: no
// verdict then.
TEST_F(check_file_test, tells_each_block_and_stops_when_told)
{
    bool stopped = false;
    EXPECT_EQ(offsets_told(path_, 2, stopped), (std::vector<std::uint64_t>{65536, 131072}));
    EXPECT_TRUE(stopped);
    const std::vector<std::uint64_t> whole = offsets_told(path_, 100, stopped);
    EXPECT_FALSE(stopped);
    EXPECT_EQ(whole.size(), 3U);
    EXPECT_EQ(whole.back(), std::filesystem::file_size(path_));
}

#ifndef _WIN32
TEST_F(check_file_test, reports_a_read_error)
{
    std::FILE* const folder = std::fopen(std::filesystem::temp_directory_path().c_str(), "r");
    ASSERT_NE(folder, nullptr);
    image_check check;
    EXPECT_FALSE(check_file(folder, check));
    std::fclose(folder);
}
#endif

} // namespace
