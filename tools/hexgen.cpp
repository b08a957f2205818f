// hexgen: writes a made-up Intel HEX image on standard output, for the examples, the tests and
// the benchmarks: data records with valid checksums, extended linear address records wherever the
// address enters a new 64 KiB segment, and an end record.
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{

// Parses the options, then writes either a whole image or one very long record to standard output,
// and an end record after both. The image loop keeps an address and a count of characters written:
// the address decides when a segment record is due and where a data record must be cut, the count
// decides when to stop. Sizes, contents and lengths come from one generator started at a fixed
// state, so equal options give equal output.
struct options {
    unsigned data_bytes = 16;  // data bytes of each record
    bool mixed = false;        // records of 1 to 32 data bytes, in a fixed pseudo-random order
    std::uint64_t records = 0; // data records to write (0: no limit)
    std::uint64_t size = 0;    // stop once the image holds this many bytes (0: no limit)
    std::uint64_t single_record = 0; // instead: one record of this many characters
    std::string_view line_end = "\n";
};

// A fixed pseudo-random sequence, so that every run writes the same image.
std::uint32_t next_random(std::uint32_t& state)
{
    // Unsigned overflow wraps, so this counts modulo 2^32. The lowest bits of such a sequence
    // repeat after few steps, the very lowest just alternating, so the shift drops eight of them.
    state = state * 1664525U + 1013904223U;
    return state >> 8U;
}

void put_byte(std::string& line, unsigned value, unsigned& sum)
{
    constexpr std::string_view digits = "0123456789ABCDEF";
    line += digits[(value >> 4U) & 0xFU];
    line += digits[value & 0xFU];
    // The sum takes the whole value but the digits show only its low byte, so callers must pass at
    // most 0xFF.
    sum += value;
}

// One record: start code, byte count, address, type, data, checksum and line end.
void write_record(std::FILE* out, unsigned address, unsigned type, const std::uint8_t* data,
                  unsigned count, std::string_view line_end)
{
    std::string line = ":";
    unsigned sum = 0;
    put_byte(line, count, sum);
    put_byte(line, (address >> 8U) & 0xFFU, sum);
    put_byte(line, address & 0xFFU, sum);
    put_byte(line, type, sum);
    for (unsigned i = 0; i < count; ++i)
        put_byte(line, data[i], sum);
    unsigned ignored = 0;
    // The checksum makes all bytes of the record add up to 0 modulo 256. The end record sums to 1,
    // which gives FF and the line :00000001FF. The last mask turns 0x100 into 0 when the sum's low
    // byte is 0.
    put_byte(line, (0x100U - (sum & 0xFFU)) & 0xFFU, ignored);
    line += line_end;
    std::fwrite(line.data(), 1, line.size(), out);
}

void write_image(std::FILE* out, const options& opt)
{
    std::uint32_t state = 1;
    std::uint64_t address = 0;
    std::uint64_t written = 0;
    // No address shifted by 16 can equal this value, so the first data record also gets an address
    // record before it, even for segment 0.
    std::uint64_t segment = ~std::uint64_t{0};
    std::array<std::uint8_t, 255> data{};
    for (std::uint64_t n = 0; opt.records == 0 || n < opt.records; ++n) {
        // Checked before each data record, so the image may pass the size by the last records, and
        // the end record is not counted.
        if (opt.size != 0 && written >= opt.size)
            break;
        if ((address >> 16U) != segment) {
            segment = address >> 16U;
            const std::array<std::uint8_t, 2> upper{static_cast<std::uint8_t>(segment >> 8U),
                                                    static_cast<std::uint8_t>(segment)};
            write_record(out, 0, 4, upper.data(), 2, opt.line_end);
            // 15 characters: the colon, eight for count, address and type, four for the two data
            // bytes and two for the checksum.
            written += 15 + opt.line_end.size();
        }
        auto count = opt.mixed ? 1 + next_random(state) % 32 : opt.data_bytes;
        // A record must not cross a segment, as its address has only 16 bits. With 100 data bytes,
        // the record at 65500 has room for 36 and is cut to that; the next one starts a new
        // segment.
        const auto room = 0x10000U - static_cast<unsigned>(address & 0xFFFFU);
        count = count < room ? count : room;
        for (unsigned i = 0; i < count; ++i)
            data.at(i) = static_cast<std::uint8_t>(next_random(state));
        write_record(out, static_cast<unsigned>(address & 0xFFFFU), 0, data.data(), count,
                     opt.line_end);
        // 11 characters surround the data, and each data byte takes two: 16 bytes and "\n" make
        // 44.
        written += 11 + 2 * count + opt.line_end.size();
        address += count;
    }
}

void write_single_record(std::FILE* out, const options& opt)
{
    std::array<char, std::size_t{64} * 1024> block{};
    block.fill('A');
    block[0] = ':';
    for (std::uint64_t left = opt.single_record; left > 0;) {
        const auto n = left < block.size() ? static_cast<std::size_t>(left) : block.size();
        std::fwrite(block.data(), 1, n, out);
        // Only the first block starts with the colon. A record of 100K is written as 65536 and
        // then 36864 characters from the same block.
        block[0] = 'A';
        left -= n;
    }
    std::fwrite(opt.line_end.data(), 1, opt.line_end.size(), out);
}

bool parse_number(const char* text, std::uint64_t& value)
{
    const char* const end = text + std::strlen(text);
    const auto [rest, error] = std::from_chars(text, end, value);
    if (error != std::errc() || rest == text)
        return false;
    const std::string_view unit(rest, static_cast<std::size_t>(end - rest));
    // Only one capital letter may follow the digits: 4M gives 4194304, while 4MB and 4m are
    // refused.
    if (unit == "K")
        value <<= 10U;
    else if (unit == "M")
        value <<= 20U;
    else if (unit == "G")
        value <<= 30U;
    else if (!unit.empty())
        return false;
    return true;
}

bool parse_options(int argc, char** argv, options& opt)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::uint64_t value = 0;
        // Tested before ++i in each condition, so that an option at the end without its value is
        // refused instead of reading past the arguments.
        const bool has_value = i + 1 < argc;
        if (arg == "--mixed") {
            opt.mixed = true;
        } else if (arg == "--crlf") {
            opt.line_end = "\r\n";
        } else if (arg == "--data-bytes" && has_value && parse_number(argv[++i], value) &&
                   value >= 1 && value <= 255) {
            // Zero is refused because the address would never advance; 255 is the most the
            // record's count byte can hold.
            opt.data_bytes = static_cast<unsigned>(value);
        } else if (arg == "--records" && has_value && parse_number(argv[++i], value)) {
            opt.records = value;
        } else if (arg == "--size" && has_value && parse_number(argv[++i], value)) {
            opt.size = value;
        } else if (arg == "--single-record" && has_value && parse_number(argv[++i], value) &&
                   value > 0) {
            // Zero is refused because main takes it to mean that no single record was asked for.
            opt.single_record = value;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    options opt;
    if (!parse_options(argc, argv, opt)) {
        std::fputs("usage: hexgen [--data-bytes N] [--mixed] [--records N] [--size N[K|M|G]]\n"
                   "              [--single-record N[K|M|G]] [--crlf]\n",
                   stderr);
        return 2;
    }
    std::vector<char> buffer(std::size_t{1} << 20U);
    // The buffer must be set before anything is written to the stream, and the flush at the end
    // must come while it still exists.
    std::setvbuf(stdout, buffer.data(), _IOFBF, buffer.size());
    if (opt.single_record != 0)
        write_single_record(stdout, opt);
    else
        write_image(stdout, opt);
    write_record(stdout, 0, 1, nullptr, 0, opt.line_end);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
