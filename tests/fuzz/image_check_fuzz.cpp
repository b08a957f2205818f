// Fuzz target for the image check: its verdict on any source against a plain model of the rules
// that reads the source whole, and the source fed whole against the same fed in pieces, by every
// scan path the build has that runs on this processor.
#include "image/image_check.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace
{

// White space as the C locale has it: blank, tab, line feed, vertical tab, form feed, return.
bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

unsigned byte_of(std::string_view digits, std::size_t at)
{
    return static_cast<unsigned>(hex_value(digits[at]) * 16 + hex_value(digits[at + 1]));
}

// The rule a record breaks, as the first word of the check's reason, or "" for a valid record.
// The record's digits are looked at up to one character past the longest valid record.
std::string broken_rule(std::string_view record)
{
    if (record[0] != ':')
        return "premier";
    const std::string_view seen = record.substr(0, max_record_length + 1);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        if (hex_value(seen[i]) < 0)
            return "caractere";
    }
    if (record.size() < 3 || record.size() != 11 + 2 * std::size_t{byte_of(record, 1)})
        return "longueur";
    const unsigned count = byte_of(record, 1);
    const unsigned type = byte_of(record, 7);
    if (type > 5)
        return "type";
    if ((type == 1 && count != 0) || ((type == 2 || type == 4) && count != 2) ||
        ((type == 3 || type == 5) && count != 4))
        return "nombre";
    unsigned sum = 0;
    for (std::size_t i = 1; i < record.size(); i += 2)
        sum += byte_of(record, i);
    return sum % 256 == 0 ? "" : "somme";
}

struct verdict {
    bool failed = false;
    bool missing_end = false;
    std::uint64_t line = 0;
    std::uint64_t offset = 0;
    std::uint64_t records = 0;
    std::string reason; // the model gives only its first word
};

// Skips the white space from `at` on, counting in `line` and `line_start` the lines it ends;
// returns where the next record starts, or the source's size.
std::size_t skip_space(std::string_view source, std::size_t at, std::uint64_t& line,
                       std::uint64_t& line_start)
{
    for (; at < source.size() && is_c_space(source[at]); ++at) {
        // A line ends at a line feed, a return, or both together.
        const bool line_feed_after_return = source[at] == '\n' && at > 0 && source[at - 1] == '\r';
        if (source[at] == '\n' || source[at] == '\r') {
            if (!line_feed_after_return)
                ++line;
            line_start = at + 1;
        }
    }
    return at;
}

// The model: the source cut into its white-space-separated records, each judged in turn, lines
// counted at each line feed, return, or return and line feed.
verdict model_verdict(std::string_view source)
{
    std::uint64_t line = 1;
    std::uint64_t line_start = 0;
    std::uint64_t records = 0;
    bool end_seen = false;
    for (std::size_t at = 0;;) {
        at = skip_space(source, at, line, line_start);
        if (at == source.size())
            break;
        std::size_t end = at;
        while (end < source.size() && !is_c_space(source[end]))
            ++end;
        const std::string_view record = source.substr(at, end - at);
        const std::string rule = broken_rule(record);
        const bool is_end = rule.empty() && byte_of(record, 7) == 1;
        if (end_seen)
            return {true, false, line, line_start, records, is_end ? "second" : "donnees"};
        if (!rule.empty())
            return {true, false, line, line_start, records, rule};
        ++records;
        end_seen = is_end;
        at = end;
    }
    if (!end_seen)
        return {true, true, line, source.size(), records, ""};
    return {false, false, 0, 0, records, ""};
}

verdict verdict_of(const image_check& check)
{
    return {check_failed(check), check.missing_end, check.error_line,
            check.error_offset,  check.records,     check.reason};
}

// The check of the source fed in pieces whose sizes cycle through `sizes`.
verdict checked_in_pieces(std::string_view source, const std::vector<std::size_t>& sizes,
                          scan_path path)
{
    image_check check;
    check.scan = path;
    std::size_t next = 0;
    for (std::size_t at = 0; at < source.size(); next = (next + 1) % sizes.size()) {
        const std::string_view piece = source.substr(at, sizes[next]);
        check_bytes(check, piece);
        at += piece.size();
    }
    check_end(check);
    return verdict_of(check);
}

// Writes the right checksum into every run of characters that holds a start code and an odd
// number of digits, so that the fuzzer reaches the rules that come after the checksum's.
std::string with_checksums_repaired(std::string source)
{
    for (std::size_t at = 0; at < source.size();) {
        std::size_t end = at;
        while (end < source.size() && !is_c_space(source[end]))
            ++end;
        const std::string_view record = std::string_view(source).substr(at, end - at);
        bool digits = record.size() >= 3 && record.size() % 2 == 1 && record[0] == ':';
        for (std::size_t i = 1; digits && i < record.size(); ++i)
            digits = hex_value(record[i]) >= 0;
        if (digits) {
            unsigned sum = 0;
            for (std::size_t i = 1; i + 2 < record.size(); i += 2)
                sum += byte_of(record, i);
            constexpr std::string_view hex = "0123456789ABCDEF";
            const unsigned checksum = (256 - sum % 256) % 256;
            source[end - 2] = hex[checksum >> 4U];
            source[end - 1] = hex[checksum & 0xFU];
        }
        at = end + 1;
    }
    return source;
}

std::string shown(const verdict& v)
{
    return std::string(v.failed ? "refused" : "valid") + (v.missing_end ? " without end" : "") +
           ", line " + std::to_string(v.line) + ", offset " + std::to_string(v.offset) + ", " +
           std::to_string(v.records) + " records, reason \"" + v.reason + '"';
}

[[noreturn]] void report(const char* what, const verdict& got, const verdict& expected)
{
    std::fprintf(stderr, "image_check: %s: %s, expected %s\n", what, shown(got).c_str(),
                 shown(expected).c_str());
    std::abort();
}

bool same(const verdict& a, const verdict& b)
{
    return a.failed == b.failed && a.missing_end == b.missing_end && a.line == b.line &&
           a.offset == b.offset && a.records == b.records;
}

} // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the entry libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Laid out as one byte of options (bit 0: repair the checksums; bits 1 to 3: how many piece
    // sizes follow, none for pieces of one byte), the piece sizes (1 to 256 each), then the source.
    if (size == 0)
        return 0;
    const std::size_t size_count = (data[0] >> 1U) & 7U;
    if (size < 1 + size_count)
        return 0;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < size_count; ++i)
        sizes.push_back(std::size_t{data[1 + i]} + 1);
    if (sizes.empty())
        sizes.push_back(1);
    std::string source(reinterpret_cast<const char*>(data) + 1 + size_count, size - 1 - size_count);
    if ((data[0] & 1U) != 0)
        source = with_checksums_repaired(std::move(source));

    const verdict model = model_verdict(source);
    for (const scan_path path : scan_paths) {
        if (!scan_path_runs(path))
            continue;
        image_check check;
        check.scan = path;
        check_bytes(check, source);
        check_end(check);
        const verdict whole = verdict_of(check);
        if (!same(whole, model) || !whole.reason.starts_with(model.reason))
            report("the check differs from the model", whole, model);
        const verdict pieces = checked_in_pieces(source, sizes, path);
        if (!same(pieces, whole) || pieces.reason != whole.reason)
            report("fed in pieces, the check differs from the whole source's", pieces, whole);
    }
    return 0;
}
