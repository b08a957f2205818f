// The source of a run: its file opened and read through the chunking, checked (whole before
// anything is sent, or as it is read), and hashed as it is read.
#pragma once

#include "image/chunking.hpp"
#include "image/image_check.hpp"
#include "system/exit_status.hpp"
#include "system/files.hpp"
#include "system/sha256.hpp"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

struct source_file {
    const char* name = nullptr; // as given, and as the messages name it
    source_stream stream;
    file_state opened; // a regular file's state once opened, which the run holds it to
    image_check check; // for a source checked as it is read
    bool check_as_read = false;
    bool hashing = false; // its SHA-256 is made as it is read (for --log and --batch)
    sha256_hash hash;
    bool read_to_end = false; // the end record was sent: the rest of the source can be read
};

// Opens the source for reading (a folder can't be opened), and tells whether it can be read
// twice (a regular file), whose state it takes. A FIFO is opened without waiting for a writer.
// The message and status of a source that can't be opened, or nothing.
early_end open_source(source_file& source);

// True when the regular file open as the source no longer holds what it held when it was opened
// (see holds_the_same): written in place, cut, or made longer. A file renamed over its name is no
// change: the source still reads the one it opened. One fstat.
bool source_changed(const source_file& source);

// The size of the source, when it is a regular file; 0 when it can't be told.
std::uint64_t size_of(const source_file& source);

// True when the source can be read again for each batch: a regular file that is not standard
// input (which answers the prompt between two batches).
bool fits_batches(const char* name);

// Checks the image as --check asks: every chunk as it is read, before it is sent, whatever the
// source; and first, when `whole`, a regular file whole, before anything is sent (`chunks` is
// then how many chunks it makes), `read(position)` told of each piece it read and asked whether to
// go on (false once a stop signal came). The message and status of an image refused or that can't
// be read; a check stopped halfway ends with exit_status::failed and no message.
early_end check_source(source_file& source, std::uint64_t& chunks, bool whole,
                       const std::function<bool(std::uint64_t)>& read);

// With a source checked as it is read: true when the chunk that just ended (`chunk`) must not be
// sent, the first error's line having started in it (or, for the last, anywhere after it).
bool chunk_refused(source_file& source, chunk_result chunk);

// Has the chunking hand every block it reads to the check and the hash made of it.
void watch_source(source_file& source);

// The source's SHA-256 once the run is over, the rest read first: of a regular file always, of a
// stream only once its end record went (a stream that stopped before it may never end); "" for a
// stream not read whole, or a source that is not hashed.
std::string digest_of_source(source_file& source);

// The SHA-256 of what is left of the stream, read to its end, which then goes back to its start;
// "" when it can't be read.
std::string digest_of_rest(std::FILE* file);
