// The rules of the two command interpreters hexsend knows: which destination prefixes each can be
// given, how an operand is quoted for it, and the send and remove command lines.
#pragma once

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

// True when the prefix is not empty and the interpreter can be handed it without any of its
// characters changing what a command line does.
bool prefix_allowed(std::string_view prefix, shell_kind shell = native_shell);

// True when the prefix ends with a separator of folder names: '/' on POSIX systems; a backslash,
// '/' or a drive's ':' on Windows.
bool ends_with_separator(std::string_view prefix, shell_kind shell = native_shell);

// True when the name is a plain name of a file in a folder, the same in whatever folder it is
// put: not empty, with no separator of folder names (see ends_with_separator), not "." or "..".
bool is_plain_name(std::string_view name, shell_kind shell = native_shell);

// The folder that holds the files a path names: the path up to and including its last separator
// (see ends_with_separator), or "." when it has none.
std::string_view folder_of(std::string_view path, shell_kind shell = native_shell);

// The operand as the interpreter must see it to read it back as one word, unchanged.
std::string quote_operand(std::string_view operand, shell_kind shell = native_shell);

// For a prefix that the interpreter refuses for its final double quote, the line that tells what
// to type instead: on Windows, a folder typed as "E:\My Board\" reaches the program as
// E:\My Board" (a backslash before a double quote keeps the quote), and "E:\My Board"\ or
// "E:\My Board\\" give E:\My Board\. "" for any other prefix, and on POSIX systems.
std::string closing_quote_advice(std::string_view prefix, shell_kind shell = native_shell);

// The line that copies the local file `file` (a plain name in the working directory) to the
// destination prefix.
std::string send_command(std::string_view file, std::string_view prefix,
                         shell_kind shell = native_shell);

// The line that deletes the staged copy, the file `staged_copy` at the destination.
std::string remove_command(std::string_view staged_copy, shell_kind shell = native_shell);
