// The production log's file, appended to alone and flushed to the disk, its identity, its first
// bytes on Windows, and the calendar time of its rows.
#pragma once

#include "system/probes.hpp"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// The calendar time of `when` in UTC, from the system's thread-safe gmtime (gmtime_r, gmtime_s).
// False when the system can't tell it (a time out of its range).
bool utc_time(std::time_t when, std::tm& into);

// A file open for appending alone, such as a log: every write lands at its end, whatever other
// processes wrote there meanwhile. The descriptor (or Windows handle); -1: none.
struct appending_file {
    std::intptr_t handle = -1;
    bool created = false; // the open made the file
};

// Opens the regular file at `path` for appending (and reading), creating it (0666 less the umask
// on POSIX systems) when there is none; what it holds is never cut or written over, but what an
// append that failed wrote. The descriptor is not handed to the commands' processes. False, with
// nothing opened, when the path names anything but a regular file (a folder, a FIFO, a device),
// looked at without waiting (a FIFO never holds the open up), or when it can't be opened.
bool open_for_appending(const std::string& path, appending_file& file);

// How an append went: the text is in the file, flushed to the disk; and the number of the file's
// last line when it lacked its end (a writer stopped in the middle of its write), which it got
// first (0: it had its end).
struct append_result {
    bool appended = false;
    std::uint64_t completed_line = 0;
};

// Writes `text` at the end of the file in one write, preceded by `header` when the file is empty
// at that moment, or by the end of its last line (CR LF, or the LF that follows a CR) when that
// line has none, and flushes it to the disk (fsync, FlushFileBuffers). An exclusive lock on the
// file is held meanwhile, where its file system has locks, so that of two runs appending to one
// file at once only the first writes the header. A write that fails or is short, or a flush that
// fails, is undone under that lock: the file is cut back to the size it had when the lock was
// taken, and flushed, so that it holds whole lines only; nothing else in it is ever cut. Not
// appended when the file is not open, or the write or the flush failed.
append_result append_to_file(appending_file& file, std::string_view header, std::string_view text);

// The number of the last line of a file of `size` characters (its line feeds, and one more when
// it does not end with one), which `read_at(offset, into, count)` reads: the characters read, 0
// at the end or on an error.
template <typename reader> std::uint64_t last_line_number(std::uint64_t size, reader read_at)
{
    char block[64 * 1024];
    std::uint64_t line_feeds = 0;
    char last = '\n';
    for (std::uint64_t offset = 0; offset < size;) {
        const std::size_t got = read_at(offset, block, sizeof block);
        if (got == 0)
            break;
        for (std::size_t i = 0; i < got; ++i)
            line_feeds += block[i] == '\n' ? 1 : 0;
        last = block[got - 1];
        offset += got;
    }
    return line_feeds + (last == '\n' ? 0 : 1);
}

// Closes the file, if it is open.
void close_appending_file(appending_file& file);

// The identity of the open file.
file_identity identity_of(const appending_file& file);

// What a new text file written for other programs (the log) starts with: nothing on POSIX systems;
// on Windows the UTF-8 byte-order mark, by which the programs that would read it in the ANSI code
// page (a spreadsheet opened by a double click) read it as UTF-8.
#ifdef _WIN32
inline constexpr std::string_view text_file_mark = "\xef\xbb\xbf";
#else
inline constexpr std::string_view text_file_mark;
#endif
