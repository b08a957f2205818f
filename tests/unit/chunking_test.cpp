// fill_chunk over a table of sources, by each scan path the build has: what each chunk file holds,
// how each chunk ends and how far into the source it got; and the scans' white space.
#include "image/chunking.hpp"
#include "work_dir.hpp"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace
{

const std::string end_line = ":00000001FF";

// A 43-character data record that differs from every other one by its address.
std::string data_record(unsigned n)
{
    std::array<char, 8> address{};
    std::snprintf(address.data(), address.size(), "%04X", n & 0xFFFFU);
    return ":10" + std::string(address.data()) + "00000102030405060708090A0B0C0D0E0F" +
           std::string(address.data(), 2);
}

// `count` data records, one per line, numbered from `first`.
std::string lines(unsigned count, unsigned first = 0, const std::string& line_end = "\n")
{
    std::string text;
    for (unsigned n = first; n < first + count; ++n)
        text += data_record(n) + line_end;
    return text;
}

struct chunk {
    chunk_result result;
    std::string text;
    bool operator==(const chunk&) const = default;
};

void PrintTo( // NOLINT(readability-identifier-naming): the name GoogleTest looks for
    const chunk& c, std::ostream* out)
{
    *out << "result " << static_cast<int>(c.result) << ", " << c.text.size() << " bytes: \""
         << c.text.substr(0, 60) << (c.text.size() > 60 ? "...\"" : "\"");
}

struct source_case {
    const char* name;
    std::string source;
    std::vector<chunk> chunks;
};

const std::string long_record = ":" + std::string(5U << 20U, 'A');
const std::string boundary_filler = std::string(source_block_size - 9, 'F');
// A record that fills the first block but its last character.
const std::string block_filler = std::string(source_block_size - 1, 'F');

const std::vector<source_case> source_cases = {
    {"2000 records ending with the end record",
     lines(1999) + end_line + "\n",
     {{chunk_result::end_record, lines(1999) + end_line + "\n"}}},
    {"2001 records: the end record alone in a second chunk",
     lines(2000) + end_line + "\n",
     {{chunk_result::record_limit, lines(2000)}, {chunk_result::end_record, end_line + "\n"}}},
    {"4000 records: two full chunks",
     lines(3999) + end_line + "\n",
     {{chunk_result::record_limit, lines(2000)},
      {chunk_result::end_record, lines(1999, 2000) + end_line + "\n"}}},
    {"an end record mid-source ends the transfer there",
     lines(10) + end_line + "\n" + lines(5, 10) + end_line + "\n",
     {{chunk_result::end_record, lines(10) + end_line + "\n"}}},
    {"CR LF line ends",
     lines(2500, 0, "\r\n") + end_line + "\r\n",
     {{chunk_result::record_limit, lines(2000)},
      {chunk_result::end_record, lines(500, 2000) + end_line + "\n"}}},
    {"CR LF line ends over several blocks",
     lines(6500, 0, "\r\n") + end_line + "\r\n",
     {{chunk_result::record_limit, lines(2000)},
      {chunk_result::record_limit, lines(2000, 2000)},
      {chunk_result::record_limit, lines(2000, 4000)},
      {chunk_result::end_record, lines(500, 6000) + end_line + "\n"}}},
    {"a CR LF parted by the end of a block",
     block_filler + "\r\n" + end_line + "\r\n",
     {{chunk_result::end_record, block_filler + "\n" + end_line + "\n"}}},
    {"runs of white space longer than a scan, at every offset",
     [] {
         std::string text;
         for (unsigned n = 1; n <= 70; ++n)
             text += std::string(n, ' ') + std::string(n, 'r') + std::string(n % 7, '\t') + "\r\n";
         return text + std::string(300, '\n') + end_line;
     }(),
     {{chunk_result::end_record,
       [] {
           std::string text;
           for (unsigned n = 1; n <= 70; ++n)
               text += std::string(n, 'r') + "\n";
           return text + end_line + "\n";
       }()}}},
    {"CR LF line ends: records far above their place, of up to 200 characters",
     [] {
         std::string text = lines(100, 0, "\r\n");
         for (unsigned n = 40; n <= 200; n += 7)
             text += std::string(n, 'r') + "\r\n";
         return text + end_line + "\r\n";
     }(),
     {{chunk_result::end_record,
       [] {
           std::string text = lines(100);
           for (unsigned n = 40; n <= 200; n += 7)
               text += std::string(n, 'r') + "\n";
           return text + end_line + "\n";
       }()}}},
    {"blank and indented lines vanish",
     "\n\n  " + data_record(1) + "  \n\n\t" + data_record(2) + "\t\r\n \f\v" + end_line,
     {{chunk_result::end_record, data_record(1) + "\n" + data_record(2) + "\n" + end_line + "\n"}}},
    {"blanks inside a line part its records",
     "AAAA BBBB\tCCCC\n" + end_line,
     {{chunk_result::end_record, "AAAA\nBBBB\nCCCC\n" + end_line + "\n"}}},
    {"records shorter than 9 characters are never the end record",
     ":0000001\n0000001\n01\n1\n",
     {{chunk_result::source_exhausted, ":0000001\n0000001\n01\n1\n"}}},
    {"only the 8th and 9th characters make the end record",
     "zzzzzzz01\n" + data_record(1),
     {{chunk_result::end_record, "zzzzzzz01\n"}}},
    {"a record of several megabytes passes unchanged",
     data_record(1) + "\n" + long_record + "\n" + end_line + "\n",
     {{chunk_result::end_record, data_record(1) + "\n" + long_record + "\n" + end_line + "\n"}}},
    {"an end record whose type field straddles two reads",
     boundary_filler + "\n" + end_line + "\n",
     {{chunk_result::end_record, boundary_filler + "\n" + end_line + "\n"}}},
    {"records after the limit on the same line go to the next chunk",
     lines(1999) + "LAST NEXT " + end_line + "\n",
     {{chunk_result::record_limit, lines(1999) + "LAST\n"},
      {chunk_result::end_record, "NEXT\n" + end_line + "\n"}}},
    {"an empty source gives an empty chunk", "", {{chunk_result::source_exhausted, ""}}},
    {"white space alone gives an empty chunk",
     " \n\r\n\t\n",
     {{chunk_result::source_exhausted, ""}}},
    {"no end record: the last chunk ends with the source",
     lines(2300),
     {{chunk_result::record_limit, lines(2000)},
      {chunk_result::source_exhausted, lines(300, 2000)}}},
    {"no end record after a full chunk: an empty last chunk",
     lines(2000),
     {{chunk_result::record_limit, lines(2000)}, {chunk_result::source_exhausted, ""}}},
    {"the last record without a line end",
     data_record(1) + "\n" + end_line,
     {{chunk_result::end_record, data_record(1) + "\n" + end_line + "\n"}}},
    {"characters other than white space pass unchanged, NUL included",
     std::string("a\0b\x7f\xff\x1b ", 7) + end_line,
     {{chunk_result::end_record, std::string("a\0b\x7f\xff\x1b\n", 7) + end_line + "\n"}}},
};

void PrintTo( // NOLINT(readability-identifier-naming): the name GoogleTest looks for
    const source_case& c, std::ostream* out)
{
    *out << c.name;
}

const char* path_name(scan_path path)
{
    constexpr std::array<const char*, 3> names = {"portable", "sse2", "avx2"};
    return names.at(static_cast<std::size_t>(path));
}

// A test's name: the case's name in letters, digits and '_', then the scan path's.
std::string test_name(std::string name, scan_path path)
{
    for (char& c : name)
        c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    return name + "_" + path_name(path);
}

class fill_chunk_test : public in_work_dir,
                        public testing::WithParamInterface<std::tuple<source_case, scan_path>>
{
};

// Makes the chunks of the open source until one ends otherwise than at the limit or `most` have
// been made, and gives what `take` tells of each, once it is made.
template <typename taken>
std::vector<taken>
each_chunk_of(source_stream& source, std::size_t most,
              const std::function<taken(chunk_result, const source_stream&)>& take)
{
    std::vector<taken> chunks;
    for (chunk_result result = chunk_result::record_limit;
         result == chunk_result::record_limit && chunks.size() < most;) {
        result = fill_chunk(source);
        chunks.push_back(take(result, source));
    }
    return chunks;
}

// each_chunk_of the source "source.hex" with the scan path.
template <typename taken>
std::vector<taken> each_chunk(scan_path path, std::size_t most,
                              const std::function<taken(chunk_result, const source_stream&)>& take)
{
    if (!scan_path_runs(path)) {
        ADD_FAILURE() << path_name(path) << " does not run on this processor";
        return {};
    }
    source_stream source;
    source.scan = path;
    source.file = std::fopen("source.hex", "r");
    if (source.file == nullptr) {
        ADD_FAILURE() << "the source could not be opened";
        return {};
    }
    std::vector<taken> chunks = each_chunk_of(source, most, take);
    std::fclose(source.file);
    return chunks;
}

TEST_P(fill_chunk_test, writes_each_chunk_and_tells_how_it_ended)
{
    const auto& [param, path] = GetParam();
    if (!scan_path_runs(path))
        GTEST_SKIP() << path_name(path) << " does not run on this processor";
    write_file("source.hex", param.source);
    const auto chunks = each_chunk<chunk>(path, param.chunks.size() + 1,
                                          [](chunk_result result, const source_stream&) -> chunk {
                                              return {result, read_file(chunk_file_name)};
                                          });
    EXPECT_EQ(chunks, param.chunks);
}

#ifdef _WIN32
int open_pipe(std::array<int, 2>& ends)
{
    return _pipe(ends.data(), 4096, _O_BINARY);
}
#else
int open_pipe(std::array<int, 2>& ends)
{
    return pipe(ends.data());
}
#endif

// Writes the text into the descriptor in pieces of 1, 2, 3 and so on up to 4099 characters, and
// closes it.
void write_in_pieces(int to, const std::string& text)
{
    std::size_t piece = 1;
    for (std::size_t at = 0; at < text.size(); piece = piece % 4099 + 1) {
        const auto written =
            write(to, text.data() + at, static_cast<unsigned>(std::min(piece, text.size() - at)));
        if (written <= 0)
            break;
        at += static_cast<std::size_t>(written);
    }
    close(to);
}

// A source that is not a regular file is read as it comes in, here a pipe fed in small pieces:
// records reach over the ends of reads of any size, and the chunks are the same as from a file.
TEST_P(fill_chunk_test, from_a_pipe_fed_in_pieces_are_the_same)
{
    const auto& [param, path] = GetParam();
    if (!scan_path_runs(path))
        GTEST_SKIP() << path_name(path) << " does not run on this processor";
    std::array<int, 2> ends{};
    ASSERT_EQ(open_pipe(ends), 0);
    std::thread feeder(write_in_pieces, ends[1], std::cref(param.source));
    source_stream source;
    source.scan = path;
    source.regular = false;
    source.file = fdopen(ends[0], "rb");
    ASSERT_NE(source.file, nullptr);
    const auto chunks = each_chunk_of<chunk>(
        source, param.chunks.size() + 1, [](chunk_result result, const source_stream&) -> chunk {
            return {result, read_file(chunk_file_name)};
        });
    // What the chunks left is read too, so that the feeder is never cut short.
    drain_source(source);
    feeder.join();
    std::fclose(source.file);
    EXPECT_EQ(chunks, param.chunks);
}

INSTANTIATE_TEST_SUITE_P(sources, fill_chunk_test,
                         testing::Combine(testing::ValuesIn(source_cases),
                                          testing::ValuesIn(scan_paths)),
                         [](const auto& param_info) {
                             return test_name(std::get<0>(param_info.param).name,
                                              std::get<1>(param_info.param));
                         });

// How far into the source each chunk got: up to and including the white space that ended its last
// record, or the whole source.
struct position_case {
    const char* name;
    std::string source;
    std::vector<std::uint64_t> positions;
};

const std::string three_records = lines(3);
const std::vector<position_case> position_cases = {
    {"the end record ends the transfer before what follows it",
     three_records + end_line + "\n\n  " + lines(2),
     {three_records.size() + end_line.size() + 1}},
    {"a full chunk ends after the line feed of its last record",
     lines(2000) + end_line + "\n",
     {lines(2000).size(), lines(2000).size() + end_line.size() + 1}},
    {"a full chunk ends after the white space of its last record, not the blanks after it",
     lines(1999) + "LAST   NEXT \n" + end_line,
     {lines(1999).size() + 5, lines(1999).size() + 13 + end_line.size()}},
    {"a source without an end record is consumed whole",
     three_records + " \n",
     {three_records.size() + 2}},
    {"a full chunk that ends with the first block",
     lines(1999) + std::string(source_block_size - 1 - lines(1999).size(), 'F') + "\n" + end_line,
     {source_block_size, source_block_size + end_line.size()}},
};

void PrintTo( // NOLINT(readability-identifier-naming): the name GoogleTest looks for
    const position_case& c, std::ostream* out)
{
    *out << c.name;
}

class source_position_test
    : public in_work_dir,
      public testing::WithParamInterface<std::tuple<position_case, scan_path>>
{
};

TEST_P(source_position_test, is_where_each_chunk_stopped)
{
    const auto& [param, path] = GetParam();
    if (!scan_path_runs(path))
        GTEST_SKIP() << path_name(path) << " does not run on this processor";
    write_file("source.hex", param.source);
    const auto positions = each_chunk<std::uint64_t>(
        path, param.positions.size() + 1,
        [](chunk_result, const source_stream& source) { return source_position(source); });
    EXPECT_EQ(positions, param.positions);
}

INSTANTIATE_TEST_SUITE_P(sources, source_position_test,
                         testing::Combine(testing::ValuesIn(position_cases),
                                          testing::ValuesIn(scan_paths)),
                         [](const auto& param_info) {
                             return test_name(std::get<0>(param_info.param).name,
                                              std::get<1>(param_info.param));
                         });

// The end record, and the last record of a full chunk, at every place of a scan's 64 characters
// and of the 8 after them (after a first record of every length): the chunk ends right there, by
// every scan path, where whole groups of records are counted at once and those that end a chunk
// looked at one by one.
class group_places : public in_work_dir
{
  protected:
    // `first` characters, a line end, `count` data records and `end` (the end record, or nothing),
    // each followed by the line end, then `after` more data records.
    static std::string source(std::size_t first, unsigned count, const std::string& end,
                              const std::string& line_end, unsigned after)
    {
        std::string text(first, 'F');
        text += line_end;
        text += lines(count, 0, line_end);
        if (!end.empty()) {
            text += end;
            text += line_end;
        }
        text += lines(after, 0, line_end);
        return text;
    }

    static void expect_chunks_at_every_place(const std::string& end, const std::string& line_end)
    {
        for (std::size_t first = 1; first <= scan_width + 8; ++first) {
            const std::vector<chunk> ended = {
                {chunk_result::end_record, source(first, 1000, end, "\n", 0)}};
            const std::vector<chunk> full = {
                {chunk_result::record_limit, source(first, 1999, "", "\n", 0)},
                {chunk_result::end_record, end + "\n"}};
            for (const scan_path path : scan_paths) {
                if (!scan_path_runs(path))
                    continue;
                write_file("source.hex", source(first, 1000, end, line_end, 3));
                ASSERT_EQ(chunks_of(path), ended) << path_name(path) << ", " << first;
                write_file("source.hex", source(first, 1999, end, line_end, 0));
                ASSERT_EQ(chunks_of(path), full) << path_name(path) << ", " << first;
            }
        }
    }

  private:
    static std::vector<chunk> chunks_of(scan_path path)
    {
        return each_chunk<chunk>(path, 3, [](chunk_result result, const source_stream&) -> chunk {
            return {result, read_file(chunk_file_name)};
        });
    }
};

// With each kind of line end, and an end record longer than a scan.
TEST_F(group_places, end_a_chunk_at_every_place)
{
    for (const std::string& end : {end_line, end_line + std::string(100, 'F')}) {
        for (const std::string line_end : {"\n", "\r\n", " \t "})
            expect_chunks_at_every_place(end, line_end);
    }
}

// Every byte value at every place of a scan, among characters that are not white space.
TEST(white_space_bits, marks_exactly_the_c_locale_white_space)
{
    const std::string c_spaces = " \t\n\v\f\r";
    for (const scan_path path : scan_paths) {
        if (!scan_path_runs(path))
            continue;
        for (unsigned value = 0; value < 256; ++value) {
            const char c = static_cast<char>(value);
            const std::uint64_t expected = c_spaces.find(c) != std::string::npos ? 1U : 0U;
            for (std::size_t at = 0; at < scan_width; ++at) {
                std::string text(scan_width, 'x');
                text[at] = c;
                ASSERT_EQ(white_space_bits(text.data(), scan_width, path), expected << at)
                    << path_name(path) << ", byte " << value << " at " << at;
            }
        }
    }
}

// A scan shorter than scan_width does not look past its end.
TEST(white_space_bits, of_fewer_characters_stops_at_their_end)
{
    const std::string spaces(scan_width, ' ');
    for (const scan_path path : scan_paths) {
        if (!scan_path_runs(path))
            continue;
        for (std::size_t size = 0; size < scan_width; ++size)
            EXPECT_EQ(white_space_bits(spaces.data(), size, path), (std::uint64_t{1} << size) - 1)
                << path_name(path) << ", " << size << " characters";
    }
}

// One fill_chunk over a source that holds `text`, in a working folder of its own.
class one_chunk : public in_work_dir
{
  protected:
    static chunk_result fill_once(const std::string& text)
    {
        write_file("source.hex", text);
        source_stream source;
        source.file = std::fopen("source.hex", "r");
        if (source.file == nullptr) {
            ADD_FAILURE() << "the source could not be opened";
            return chunk_result::record_limit;
        }
        const chunk_result result = fill_chunk(source);
        std::fclose(source.file);
        return result;
    }
};

using fill_chunk_failure = one_chunk;

TEST_F(fill_chunk_failure, a_chunk_file_that_cannot_be_created_is_reported)
{
    std::filesystem::create_directory(chunk_file_name);
    EXPECT_EQ(fill_once(lines(3) + end_line + "\n"), chunk_result::write_failed);
}

#ifndef _WIN32
TEST_F(fill_chunk_failure, a_chunk_file_that_cannot_be_written_is_reported)
{
    std::filesystem::create_symlink("/dev/full", chunk_file_name);
    EXPECT_EQ(fill_once(lines(3) + end_line + "\n"), chunk_result::write_failed);
}
#endif

// Whatever the chunk file held before, it holds exactly the new chunk afterwards.
class chunk_file_before : public one_chunk
{
  protected:
    // Fills one chunk from `text` over each of a few chunk files left from before, and checks
    // that the chunk file then holds exactly the expected chunk.
    static void expect_replaced(const std::string& text, const chunk& expected)
    {
        const std::vector<std::pair<std::string, std::string>> befores = {
            {"much longer", std::string(3 * source_block_size, 'x')},
            {"one character longer", expected.text + "x"},
            {"as long", std::string(expected.text.size(), 'x')},
            {"shorter", "x\n"},
            {"empty", ""},
        };
        for (const auto& [name, before] : befores) {
            write_file(chunk_file_name, before);
            EXPECT_EQ(fill_once(text), expected.result) << name;
            const std::string after = read_file(chunk_file_name);
            EXPECT_EQ(after.size(), expected.text.size()) << name;
            EXPECT_TRUE(after == expected.text) << name;
        }
    }
};

TEST_F(chunk_file_before, is_replaced_by_the_chunk)
{
    // A chunk written at once, and one written in three pieces: what the first block yields, what
    // the second one yields, and the line end of a record cut by the end of the source.
    const std::string one_piece = lines(3) + end_line + "\n";
    const std::string three_pieces = block_filler + "\n" + lines(2) + ":0123";
    expect_replaced(one_piece, {chunk_result::end_record, one_piece});
    expect_replaced(three_pieces, {chunk_result::source_exhausted, three_pieces + "\n"});
}

TEST_F(chunk_file_before, is_emptied_by_an_empty_chunk)
{
    write_file(chunk_file_name, lines(10));
    EXPECT_EQ(fill_once(" \n"), chunk_result::source_exhausted);
    EXPECT_EQ(read_file(chunk_file_name), "");
}

// Between two chunks the chunk file is removed, or replaced by another file under its name: the
// second chunk still goes to the file that the name gives, which `cp` copies.
TEST_F(chunk_file_before, removed_or_replaced_between_chunks_gets_the_next_chunk)
{
    const std::string second = lines(5) + end_line + "\n";
    write_file("source.hex", lines(2000) + second);
    for (const bool replaced : {false, true}) {
        source_stream source;
        source.file = std::fopen("source.hex", "r");
        const chunk_result first = fill_chunk(source);
        std::filesystem::remove(chunk_file_name);
        if (replaced)
            write_file(chunk_file_name, std::string(3 * source_block_size, 'x'));
        const chunk_result last = fill_chunk(source);
        std::fclose(source.file);
        EXPECT_EQ(std::make_pair(first, last),
                  std::make_pair(chunk_result::record_limit, chunk_result::end_record));
        EXPECT_TRUE(read_file(chunk_file_name) == second) << (replaced ? "replaced" : "removed");
    }
}

TEST(end_record_rule, looks_only_at_the_8th_and_9th_characters)
{
    EXPECT_TRUE(is_end_record(":00000001FF"));
    EXPECT_TRUE(is_end_record("xxxxxxx01"));
    EXPECT_TRUE(is_end_record(":FF123401"));
    EXPECT_FALSE(is_end_record(":0000000"));
    EXPECT_FALSE(is_end_record(":00000000"));
    EXPECT_FALSE(is_end_record(":00000004FF"));
    EXPECT_FALSE(is_end_record(":00000010FF"));
    EXPECT_FALSE(is_end_record(""));
}

} // namespace

namespace
{

using raw_source = in_work_dir;

// What on_read gives of the source "source.hex" while every chunk of it is made, then the rest
// of it read by drain_source; false when a chunk or the position is not as it should be.
bool read_raw(scan_path path, std::size_t size, std::string& seen)
{
    source_stream source;
    source.scan = path;
    source.on_read = [&seen](std::string_view bytes) { seen.append(bytes); };
    source.file = std::fopen("source.hex", "r");
    if (source.file == nullptr)
        return false;
    chunk_result result = chunk_result::record_limit;
    while (result == chunk_result::record_limit)
        result = fill_chunk(source);
    const bool before_the_end = seen.size() < size;
    drain_source(source);
    std::fclose(source.file);
    return result == chunk_result::end_record && before_the_end && source_position(source) == size;
}

// What a check of the raw source sees: every character once, in order, as it was before the
// chunking moved records over the blanks between them; drain_source reads what the chunks left.
TEST_F(raw_source, is_seen_whole_before_the_chunking_changes_it)
{
    std::string text;
    for (unsigned i = 0; i < 20000; ++i)
        text += "   " + data_record(i) + " \n\n";
    text += "  :00000001FF\n" + lines(3000);
    write_file("source.hex", text);
    for (const scan_path path : scan_paths) {
        if (!scan_path_runs(path))
            continue;
        std::string seen;
        EXPECT_TRUE(read_raw(path, text.size(), seen)) << path_name(path);
        EXPECT_EQ(seen, text) << path_name(path);
    }
}

} // namespace
