// Fuzz target for the chunking: any bytes as the source, and the same bytes laid out as a unit
// repeated many times followed by a tail, so that small inputs reach the record limit; each source
// goes through every scan path the build has that runs on this processor.
#include "image/chunking.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace
{

// What the chunks of a source must be: its records up to and including the first end record (all
// of them when there is none), one per line, cut after every `chunk_record_limit`th record.
// The chunking consumes the source up to and including the white space after the end record, or
// the whole of it.
struct expected_chunks {
    std::vector<std::string> texts;
    chunk_result last = chunk_result::source_exhausted;
    std::uint64_t consumed = 0;
};

// White space as the C locale has it: blank, tab, line feed, vertical tab, form feed, return.
bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

expected_chunks expected_chunks_of(std::string_view source)
{
    expected_chunks expected;
    expected.consumed = source.size();
    std::string text;
    std::size_t count = 0;
    std::size_t at = 0;
    for (;;) {
        while (at < source.size() && is_c_space(source[at]))
            ++at;
        if (at == source.size())
            break;
        std::size_t end = at;
        while (end < source.size() && !is_c_space(source[end]))
            ++end;
        const std::string_view record = source.substr(at, end - at);
        at = end;
        text.append(record).push_back('\n');
        ++count;
        if (record.size() >= 9 && record.substr(7, 2) == "01") {
            expected.last = chunk_result::end_record;
            expected.consumed = std::min(end + 1, source.size());
            break;
        }
        if (count == chunk_record_limit) {
            expected.texts.push_back(std::move(text));
            text.clear();
            count = 0;
        }
    }
    // After a full chunk the source either ends, giving an empty last chunk, or its end record
    // comes later, in a chunk of its own.
    if (count > 0 || expected.last == chunk_result::source_exhausted)
        expected.texts.push_back(std::move(text));
    return expected;
}

std::string read_chunk_file()
{
    std::string text;
    std::FILE* const file = std::fopen(chunk_file_name, "rb");
    if (file == nullptr)
        return "(no chunk file)";
    std::array<char, 4096> block{};
    for (std::size_t n = 0; (n = std::fread(block.data(), 1, block.size(), file)) > 0;)
        text.append(block.data(), n);
    std::fclose(file);
    return text;
}

[[noreturn]] void report(const char* what, std::size_t chunk, std::string_view source,
                         scan_path path)
{
    constexpr std::array<const char*, 3> names = {"portable", "SSE2", "AVX2"};
    std::fprintf(stderr, "chunking: %s at chunk %zu of a %zu-byte source (%s scan)\n", what,
                 chunk + 1, source.size(), names.at(static_cast<std::size_t>(path)));
    std::abort();
}

// Runs fill_chunk over the source until a chunk ends otherwise than at the record limit, and
// compares each chunk file and each result with what the source's records make.
void check_source(std::string_view source, const expected_chunks& expected, scan_path path)
{
    auto stream = std::make_unique<source_stream>();
    stream->scan = path;
    stream->file = std::tmpfile();
    if (stream->file == nullptr ||
        std::fwrite(source.data(), 1, source.size(), stream->file) != source.size() ||
        std::fseek(stream->file, 0, SEEK_SET) != 0)
        report("cannot stage the source", 0, source, path);
    for (std::size_t chunk = 0;; ++chunk) {
        const chunk_result result = fill_chunk(*stream);
        if (chunk >= expected.texts.size())
            report("one chunk too many", chunk, source, path);
        const bool last = chunk + 1 == expected.texts.size();
        if (result != (last ? expected.last : chunk_result::record_limit))
            report("unexpected result", chunk, source, path);
        if (read_chunk_file() != expected.texts[chunk])
            report("chunk file differs from the source's records", chunk, source, path);
        if (last)
            break;
    }
    if (source_position(*stream) != expected.consumed)
        report("source position differs from what the records took", expected.texts.size() - 1,
               source, path);
    std::fclose(stream->file);
}

void check_source(std::string_view source)
{
    const expected_chunks expected = expected_chunks_of(source);
    for (const scan_path path : scan_paths) {
        if (scan_path_runs(path))
            check_source(source, expected, path);
    }
}

} // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the entry libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_source(input);
    // Laid out as two bytes of repeat count, one of split point, then a unit and a tail: up to
    // 4200 units (so past two full chunks of one-record units), within 128 KiB of source (so
    // across the blocks of the source stream).
    if (size < 3)
        return 0;
    const std::string_view body = input.substr(3);
    const std::string_view unit = body.substr(0, std::size_t{data[2]} % (body.size() + 1));
    const std::string_view tail = body.substr(unit.size());
    std::size_t repeats = 1 + (std::size_t{data[0]} | std::size_t{data[1]} << 8U) % 4200;
    constexpr std::size_t max_source = std::size_t{128} << 10U;
    if (!unit.empty())
        repeats = std::min(repeats, std::max(std::size_t{1}, max_source / unit.size()));
    std::string source;
    source.reserve(unit.size() * repeats + tail.size());
    for (std::size_t i = 0; i < repeats; ++i)
        source += unit;
    source += tail;
    check_source(source);
    return 0;
}
