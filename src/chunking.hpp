// Record chunking: copies the next run of at most 2000 records of the source into the chunk file,
// one record per line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>

// The chunk file, in the working directory.
inline constexpr char chunk_file_name[] = "fic1.hex";

// At most this many records go into one chunk.
inline constexpr std::size_t chunk_record_limit = 2000;

// The source is read in blocks of this many characters.
inline constexpr std::size_t source_block_size = std::size_t{256} * 1024;

// The open source and what has been read from it but not yet copied: a chunk can end in the
// middle of a block, and the next chunk goes on from there.
struct source_stream {
    std::FILE* file = nullptr;
    std::array<char, source_block_size> block{};
    std::size_t begin = 0;
    std::size_t end = 0;
    std::uint64_t block_offset = 0; // where the block's first character lies in the source
    // Given every block as it is read, before the chunking changes anything in it; none if empty.
    std::function<void(std::string_view)> on_read;
};

// How many characters of the source the chunks so far have taken.
std::uint64_t source_position(const source_stream& source);

// Reads what is left of the source, past the chunks so far, and drops it (on_read sees it).
void drain_source(source_stream& source);

// How a chunk ended: after the end record, at the record limit, at the end of the source, or with
// a chunk file that could not be created or written.
enum class chunk_result { end_record, record_limit, source_exhausted, write_failed };

// True when the record is the end record: its 8th and 9th characters are '0' and '1'.
bool is_end_record(std::string_view record);

// Creates or empties the chunk file, writes the next chunk of the source into it and closes it.
chunk_result fill_chunk(source_stream& source);
