// Record chunking: copies the next run of at most 2000 records of the source into the chunk file,
// one record per line.
#pragma once

#include "system/world_values.hpp"

#include "image/characters.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

// The chunk file, in the working directory.
inline constexpr char chunk_file_name[] = "fic1.hex";

// At most this many records go into one chunk.
inline constexpr std::size_t chunk_record_limit = 2000;

// The source is read in blocks of this many characters.
inline constexpr std::size_t source_block_size = std::size_t{256} * 1024;

// Closes a chunk file that a source stream kept open.
void close_chunk_file(std::FILE* file);

// The open source and what has been read from it but not yet copied: a chunk can end in the
// middle of a block, and the next chunk goes on from there.
struct source_stream {
    std::FILE* file = nullptr;
    // A regular file is read a whole block at a time; any other source (a pipe, a FIFO) gives what
    // it holds at each read, so that a chunk goes as soon as its records are in.
    bool regular = true;
    scan_path scan = fastest_scan_path();
    std::vector<char> block = std::vector<char>(source_block_size); // on the heap: it is large
    std::uint64_t block_offset = 0; // offset in the source of the block's first character
    std::size_t begin = 0;
    std::size_t end = 0;
    // Given every block as it is read, before the chunking changes anything in it; none if empty.
    std::function<void(std::string_view)> on_read;
    // Where the records are checked as they are read: a record longer than this many characters
    // ends the chunk at the end of the block that makes it so (record_too_long); 0: any length.
    std::size_t longest_record = 0;
    // The chunk file, written over by each chunk, where it can stay open from one chunk to the next
    // (see chunk_file_stays_open); closed with the stream.
    std::unique_ptr<std::FILE, void (*)(std::FILE*)> chunk_file{nullptr, close_chunk_file};
};

// How many characters of the source the chunking has consumed: up to and including the white
// space character that ended the last record it copied, or all it has read when the source ended
// in the middle of a chunk. They are counted as the stream reads them: a source opened in binary
// mode, as hexsend opens it, is counted in the unit of its size.
std::uint64_t source_position(const source_stream& source);

// A scan looks at this many characters at a time.
inline constexpr std::size_t scan_width = 64;

// The white space characters among the first `size` (at most scan_width) of `at`, as the bits of
// a number: bit i is set when at[i] is white space as the C locale has it.
std::uint64_t white_space_bits(const char* at, std::size_t size, scan_path path);

// Reads what is left of the source, past the chunks so far, and drops it (on_read sees it).
void drain_source(source_stream& source);

// Creates the chunk file or writes over it, writes the next chunk of the source into it so that it
// holds exactly that chunk, every byte of it written, and closes it unless it stays open.
chunk_result fill_chunk(source_stream& source);
