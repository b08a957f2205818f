// Record chunking. A record is a run of characters other than white space, of any length: it is
// streamed through a fixed block in pieces, and only its first nine characters are looked at.
#include "chunking.hpp"

#include <algorithm>

namespace
{

// White space as the C locale has it: blank, tab, line feed, vertical tab, form feed, return.
bool is_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool refill(source_stream& source)
{
    source.begin = 0;
    source.end = std::fread(source.block.data(), 1, source.block.size(), source.file);
    return source.end > 0;
}

// How the chunk stands once its `count`th record, which began with `head`, has been copied whole:
// complete after the end record or at the limit, and otherwise ready for more
// (source_exhausted, should the source end there).
chunk_result after_record(std::string_view head, std::size_t count)
{
    if (is_end_record(head))
        return chunk_result::end_record;
    return count == chunk_record_limit ? chunk_result::record_limit
                                       : chunk_result::source_exhausted;
}

// Copies records from the source into the chunk until the chunk is complete or the source has no
// further record. Within a block, records are moved down over the white space between them, each
// followed by one line end, and what the block yields is written at once.
chunk_result copy_records(source_stream& source, std::FILE* chunk)
{
    std::size_t count = 0;
    std::array<char, 9> head{}; // the first characters of the record being copied
    std::size_t length = 0;     // how many characters of it have been copied
    const auto head_view = [&] {
        return std::string_view(head.data(), std::min(length, head.size()));
    };
    for (;;) {
        if (source.begin == source.end && !refill(source)) {
            if (length == 0)
                return chunk_result::source_exhausted;
            // The source ends in the middle of its last record.
            if (std::fputc('\n', chunk) == EOF)
                return chunk_result::write_failed;
            return after_record(head_view(), ++count);
        }
        char* const block = source.block.data();
        std::size_t read = source.begin;
        std::size_t write = source.begin;
        chunk_result outcome = chunk_result::source_exhausted;
        while (read < source.end && outcome == chunk_result::source_exhausted) {
            const char c = block[read++];
            if (!is_space(static_cast<unsigned char>(c))) {
                if (length < head.size())
                    head.at(length) = c;
                ++length;
                block[write++] = c;
            } else if (length > 0) {
                block[write++] = '\n';
                outcome = after_record(head_view(), ++count);
                length = 0;
            }
        }
        const std::size_t written = write - source.begin;
        if (std::fwrite(block + source.begin, 1, written, chunk) != written)
            return chunk_result::write_failed;
        source.begin = read;
        if (outcome != chunk_result::source_exhausted)
            return outcome;
    }
}

} // namespace

bool is_end_record(std::string_view record)
{
    return record.size() >= 9 && record[7] == '0' && record[8] == '1';
}

chunk_result fill_chunk(source_stream& source)
{
    std::FILE* const chunk = std::fopen(chunk_file_name, "w+");
    if (chunk == nullptr)
        return chunk_result::write_failed;
    const chunk_result result = copy_records(source, chunk);
    const bool closed = std::fclose(chunk) == 0;
    return closed ? result : chunk_result::write_failed;
}
