// Names as the system takes them, and the streams hexsend opens, reads and writes: the command
// line's words, files opened for no command to inherit, standard output and error, the chunk file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Names are held as the system's own bytes on POSIX systems and as UTF-8 on Windows, where every
// call that takes one is given it in UTF-16. A name that can't be UTF-8 there (a lone surrogate in
// an argument) names no file: each call finds nothing at it, as at a name that is not there.

// The command line's words, the program's name first: on POSIX systems argv as it is; on Windows
// the command line as the system holds it, in UTF-16, split as the C runtime splits argv (its
// __wgetmainargs, which gives wmain its words), each word made UTF-8, a lone surrogate kept as
// bytes that are no UTF-8.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Opens the file at `path` as std::fopen does with `mode` ("rb", "r+", "w+"), never to be handed
// to the commands' processes (close-on-exec; on Windows, not inheritable). nullptr when it can't
// be opened.
std::FILE* open_file(const std::string& path, const char* mode);

// Opens the source at `path` for reading in binary mode, as open_file does, without waiting: a
// FIFO that no writer has opened yet is opened at once (O_NONBLOCK on POSIX systems), and its
// reads (read_available) await the writer. nullptr when it can't be opened.
std::FILE* open_source_file(const std::string& path);

// What tells that an open file changed: its device and file number, its size, and the times of
// its last write and last change (on Windows, its volume's serial number and file index, and its
// basic information's times), as the open descriptor has them; and its count of links.
struct file_state {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    std::int64_t written = 0; // in the system's unit (ns on POSIX systems, 100 ns on Windows)
    std::int64_t changed = 0;
    std::uint64_t links = 0;
};

// The state of the open file (fstat, GetFileInformationByHandle); false when it can't be told.
bool state_of(std::FILE* file, file_state& state);

// True when the file in state `now` holds what it held in state `before`: the same file, size and
// time of the last write, and the same time of the last change, unless its links changed (a name
// removed or renamed over it, which changes that time and nothing it holds).
inline bool holds_the_same(const file_state& before, const file_state& now)
{
    return before.device == now.device && before.index == now.index && before.size == now.size &&
           before.written == now.written &&
           (before.changed == now.changed || before.links != now.links);
}

// Opens the null device in place of standard input, output or error where hexsend was started
// with one closed, so that no file it opens takes their place (and gets its messages).
void open_standard_streams();

// Writes the text to standard output or standard error (`stream`): on POSIX systems as it is; on
// Windows to a console as its characters (WriteConsoleW), elsewhere (a file, a pipe) in UTF-8,
// what is no UTF-8 shown as U+FFFD. A write that fails (a closed pipe, a full disk) is dropped.
void write_text(std::FILE* stream, std::string_view text);

// The name as std::filesystem takes it (empty for a name that names no file), and a path of
// std::filesystem as a name again.
std::filesystem::path file_system_path(std::string_view name);
std::string name_of(const std::filesystem::path& path);

// True when the name can be given to the system's calls: always on POSIX systems; on Windows when
// it is UTF-8.
bool can_be_name(std::string_view name);

// True when the two names are one to the file system: on Windows, whose file systems ignore case,
// as CompareStringOrdinal compares them with case ignored; on POSIX systems byte for byte.
bool same_name(std::string_view a, std::string_view b);

// Whether the chunk file can stay open for writing while the interpreter's copy reads it. On POSIX
// systems it can: `cp` reads any file. On Windows, whether `copy` may open a file that another
// process holds open for writing depends on the sharing both ask for, so it is closed after each
// chunk.
#ifdef _WIN32
inline constexpr bool chunk_file_stays_open = false;
#else
inline constexpr bool chunk_file_stays_open = true;
#endif

// True when `name` still names the file that the stream has open: a chunk file kept open is no
// longer the one `cp` would copy once someone else has removed or replaced it.
bool names_open_file(const char* name, std::FILE* file);

// Writes out what the stream still buffers and cuts the file off after the `length` characters
// written into it from its start, so that it holds exactly them (on Windows, where a stream in
// text mode writes a line feed as CR LF, at the stream's position). False when either fails.
bool cut_to_length(std::FILE* file, std::uint64_t length);

// Reads what the stream's source holds now, at most `size` characters, waiting only while it holds
// none (a FIFO opened by open_source_file: until a writer came and wrote, or came and went): one
// read of its descriptor, past the stream's buffer (which must hold nothing). 0 at the end of the
// source, on an error, or once a stop signal came (see stop_signal.hpp).
std::size_t read_available(std::FILE* file, char* into, std::size_t size);
