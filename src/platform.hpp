// What differs between platforms: the command interpreter (which destination prefixes it can be
// given, how an operand is quoted for it, the send and remove command lines, running one of them),
// cutting a file to a length, and the terminal of standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// The two interpreters hexsend knows: /bin/sh, and cmd.exe on Windows. Both rule sets are built on
// every platform so that each can be tested anywhere; `native_shell` is the one `system` runs.
enum class shell_kind { posix, windows };

#ifdef _WIN32
inline constexpr shell_kind native_shell = shell_kind::windows;
inline constexpr char native_separator = '\\';
#else
inline constexpr shell_kind native_shell = shell_kind::posix;
inline constexpr char native_separator = '/';
#endif

// How a command line ended: it succeeded, it failed, or the user interrupted it (Ctrl-C).
enum class command_status { success, failure, interrupted };

// True when the prefix is not empty and the interpreter can be handed it without any of its
// characters changing what a command line does.
bool prefix_allowed(std::string_view prefix, shell_kind shell = native_shell);

// True when the prefix ends with a separator of folder names: '/' on POSIX systems; a backslash,
// '/' or a drive's ':' on Windows.
bool ends_with_separator(std::string_view prefix, shell_kind shell = native_shell);

// The operand as the interpreter must see it to read it back as one word, unchanged.
std::string quote_operand(std::string_view operand, shell_kind shell = native_shell);

// The line that copies the local file `file` (a plain name in the working directory) to the
// destination prefix.
std::string send_command(std::string_view file, std::string_view prefix,
                         shell_kind shell = native_shell);

// The line that deletes the staged copy, the file `staged_copy` at the destination.
std::string remove_command(std::string_view staged_copy, shell_kind shell = native_shell);

// Runs one command line through the interpreter (/bin/sh -c from a fork on POSIX systems, `system`
// on Windows) after flushing standard output, and tells how it ended.
command_status run_command(const std::string& line);

// Whether the chunk file can stay open for writing while the interpreter's copy reads it. On POSIX
// systems it can: `cp` reads any file. On Windows, whether `copy` may open a file that another
// process holds open for writing depends on the sharing both ask for, so it is closed after each
// chunk.
#ifdef _WIN32
inline constexpr bool chunk_file_stays_open = false;
#else
inline constexpr bool chunk_file_stays_open = true;
#endif

// Writes out what the stream still buffers and cuts the file off after the `length` characters
// written into it from its start, so that it holds exactly them (on Windows, where a stream in
// text mode writes a line feed as CR LF, at the stream's position). False when either fails.
bool cut_to_length(std::FILE* file, std::uint64_t length);

// The size of the terminal that standard error writes to, in characters; {0, 0} when it is not a
// terminal (or, on Windows, a console that takes no terminal sequences).
struct terminal_size {
    int rows = 0;
    int columns = 0;
};
terminal_size error_terminal_size();

// Writes the text to standard error at once, unbuffered; safe in a signal handler.
void write_error_now(const char* text, std::size_t size);
