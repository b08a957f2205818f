// The system calls hexsend makes, behind one interface (posix/system.cpp, windows/system.cpp):
// running the command lines of a step, looking at a file without waiting, the chunk file's lock,
// reading what a pipe holds, cutting a file to a length, and the terminal of standard error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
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

// What a new text file written for other programs (the log) starts with: nothing on POSIX systems;
// on Windows the UTF-8 byte-order mark, by which the programs that would read it in the ANSI code
// page (a spreadsheet opened by a double click) read it as UTF-8.
#ifdef _WIN32
inline constexpr std::string_view text_file_mark = "\xef\xbb\xbf";
#else
inline constexpr std::string_view text_file_mark;
#endif

// How a command line ended: it succeeded, it failed, or the user interrupted it (Ctrl-C).
enum class command_status { success, failure, interrupted };

// A command line's process, as start_process made it: on POSIX systems its process id and, on
// Linux, a pidfd that polls readable once the process has ended; on Windows its process handle.
// `id` -1: none could be started.
struct process {
    std::intptr_t id = -1;
    std::intptr_t waitable = -1;
};

// Starts the command line in an interpreter of its own, once standard output is written (/bin/sh
// -c LINE on POSIX systems, cmd.exe /d /c LINE on Windows), and goes on at once. It starts with
// no signal blocked and every signal at its default action, but those hexsend was started to
// ignore.
process start_process(const std::string& line);

// One of the processes that ended: its place among those waited for, and how it ended.
struct ended_process {
    std::size_t index = 0;
    command_status status = command_status::failure;
};

// Waits until one of `running` has ended, or `timeout` has gone by (negative: no bound); with none
// running, until the timeout or a stop signal (see stop_signal.hpp). Reaps every one that has
// ended, and tells them. One that could not be started has ended at once, failed.
std::vector<ended_process> wait_for_processes(const std::vector<process>& running,
                                              std::chrono::milliseconds timeout);

// What a path names, as far as reading it goes: nothing that can be opened for reading, a regular
// file, or something else (a folder, a FIFO, a device).
enum class file_kind { absent, regular, other };

// Looks at the path without waiting for anything (a FIFO is never opened) and, when it names a
// regular file that can be read, opens it for reading in binary mode: `file` is then set, and the
// caller closes it.
file_kind open_if_regular(const std::string& path, std::FILE*& file);

// True only when nothing is at the path and the system says so ("no such file"): a path that can't
// be looked at for another reason (an I/O error, a drive that is not ready) is not missing.
bool is_missing(const std::string& path);

// A folder as a look finds it, without reading its files: not there, there but failing (an I/O
// error, a drive not ready, a folder that can't be listed), or there and listed, on the file system
// `device`, a mount point or not. On POSIX systems the device is st_dev, and a mount point is a
// folder on another device than its parent's, or its own parent; on Windows the device is the
// volume's serial number with the folder's reparse-point attribute, and a mount point is a folder
// that carries that attribute (a volume mounted on it). On Linux a look also tells the disk under
// the file system, for a device that is a disk's: its /sys/dev/block/MAJ:MIN entry is there (gone
// the moment the disk leaves, while its mount may stay, dead, until it is unmounted), and that
// disk's diskseq, which the kernel makes new for each disk it attaches, even one that takes the
// same name and device number again (0 where the kernel has none).
enum class folder_state { absent, failing, there };
struct folder_look {
    folder_state state = folder_state::absent;
    std::uint64_t device = 0;
    bool mount_point = false;
    bool on_disk = false;
    std::uint64_t disk_sequence = 0;
};
//
// A look reads a disk's diskseq only once for each disk entry it finds in sysfs (the disk's
// device and the entry's inode), where it is given where to remember them: a disk attached again
// gets a new entry, as it gets a new diskseq.
struct disk_sequences {
    struct known_disk {
        std::uint64_t device = 0;
        std::uint64_t entry = 0;
        std::uint64_t sequence = 0;
    };
    std::vector<known_disk> known;
};
folder_look look_at_folder(const std::string& folder, disk_sequences* remembered = nullptr);

// The lock that keeps two runs from sharing one chunk file: an exclusive lock of the operating
// system's own, gone with the process that holds it however it ends. The chunk file stays open to
// every reader and writer.
struct chunk_lock {
    std::intptr_t handle = -1; // the descriptor (or Windows handle) that holds the lock; -1: none
    bool created = false;      // the chunk file was made for the lock
};

// Takes the lock on the chunk file `name` at once, without waiting, creating the file (empty) if
// there is none. False only when another process holds it: a chunk file that can't be opened or
// locked at all gives no lock and true, since nothing can then be written into it.
bool take_chunk_lock(const char* name, chunk_lock& lock);

// Gives the lock up. A chunk file made for the lock alone, `keep` false, goes with it, so that a
// run that wrote no chunk leaves nothing behind.
void release_chunk_lock(const char* name, chunk_lock& lock, bool keep);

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
// none: one read of its descriptor, past the stream's buffer (which must hold nothing). 0 at the
// end of the source, on an error, or once a stop signal came (see stop_signal.hpp).
std::size_t read_available(std::FILE* file, char* into, std::size_t size);

// The terminal that standard error writes to, and its size in characters: not a terminal (nor, on
// Windows, a console that takes no terminal sequences) has none; a terminal that reports no size
// (a serial console, a pseudo-terminal that nothing has sized yet) has 0 rows and 0 columns.
struct terminal_size {
    bool terminal = false;
    int rows = 0;
    int columns = 0;
};
terminal_size error_terminal_size();

// Writes the text to standard error at once, unbuffered; safe in a signal handler.
void write_error_now(const char* text, std::size_t size);

// The SHA-256 of the source and the production log's file, below.

// The bytes of a digest as lower-case hexadecimal digits, two a byte, as sha256sum prints them.
inline std::string hex_digits(const unsigned char* bytes, std::size_t size)
{
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4U];
        text += digits[bytes[i] & 0xfU];
    }
    return text;
}

// A SHA-256 being made, by the system's own library: OpenSSL's libcrypto on POSIX systems, CNG
// (bcrypt) on Windows. `state` holds the library's handle; none when the hash could not start, or
// the library failed in the middle, and such a hash finishes as "".
struct sha256_state;
void free_sha256_state(sha256_state* state);
struct sha256_hash {
    std::unique_ptr<sha256_state, void (*)(sha256_state*)> state{nullptr, free_sha256_state};
};

// Starts a hash of nothing yet.
sha256_hash start_sha256();

// Hashes the bytes after those given before: any number of pieces of any length, an empty one
// too, hash as their concatenation does.
void add_to_sha256(sha256_hash& hash, std::string_view bytes);

// The digest of every byte given, as 64 lower-case hexadecimal digits (as sha256sum prints it),
// or "" when the library failed. The hash is then done with: its handle is given back.
std::string finish_sha256(sha256_hash& hash);

// The calendar time of `when` in UTC, from the system's thread-safe gmtime (gmtime_r, gmtime_s).
// False when the system can't tell it (a time out of its range).
bool utc_time(std::time_t when, std::tm& into);

// A file open for appending alone, such as a log: every write lands at its end, whatever other
// processes wrote there meanwhile. The descriptor (or Windows handle); -1: none.
struct appending_file {
    std::intptr_t handle = -1;
    bool created = false; // the open made the file
};

// Opens the regular file at `path` for appending, creating it (0666 less the umask on POSIX
// systems) when there is none; what it holds is never cut or written over. The descriptor is not
// handed to the commands' processes. False, with nothing opened, when the path names anything but
// a regular file (a folder, a FIFO, a device), looked at without waiting (a FIFO never holds the
// open up), or when it can't be opened.
bool open_for_appending(const std::string& path, appending_file& file);

// Writes `text` at the end of the file in one write, preceded by `header` when the file is empty
// at that moment, and flushes it to the disk (fsync, FlushFileBuffers). An exclusive lock on the
// file is held meanwhile, where its file system has locks, so that of two runs appending to one
// file at once only the first writes the header. False when the file is not open, the write is
// short or fails, or the flush fails.
bool append_to_file(appending_file& file, std::string_view header, std::string_view text);

// Closes the file, if it is open.
void close_appending_file(appending_file& file);

// What makes a file the one it is, whatever names it: its device and inode (on Windows, its
// volume's serial number and its file index); `there` false when nothing can be looked at there.
struct file_identity {
    bool there = false;
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool operator==(const file_identity&) const = default;
};

// The identity of the file or folder at `path`, looked at without opening a FIFO or a device.
file_identity identity_of(const std::string& path);

// The identity of the open file.
file_identity identity_of(const appending_file& file);
