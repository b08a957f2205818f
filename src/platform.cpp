// What differs between platforms: /bin/sh with cp, rm and sync on POSIX systems, cmd.exe with its
// built-in copy and del on Windows, the read of a pipe, the call that sets a file's length, and the
// terminal.
#include "platform.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace
{

bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// POSIX: words made only of these characters mean the same to /bin/sh quoted or not (an empty
// word needs its quotes to stay a word).
bool posix_plain(std::string_view word)
{
    constexpr std::string_view safe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789_@%+=:,./-";
    return !word.empty() && word.find_first_not_of(safe) == std::string_view::npos;
}

std::string posix_quote(std::string_view word)
{
    if (posix_plain(word))
        return std::string(word);
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// Windows: cmd splits words at blanks and at byte 0xFF (a blank in the OEM code page), and acts on
// these characters outside double quotes; an empty word needs its quotes to stay a word.
std::string windows_quote(std::string_view word)
{
    if (!word.empty() && word.find_first_of(" &()[]{}^=;'+,`~\xff") == std::string_view::npos)
        return std::string(word);
    std::string quoted;
    quoted.reserve(word.size() + 2);
    quoted += '"';
    quoted += word;
    quoted += '"';
    return quoted;
}

// Windows: characters that no double quotes keep cmd or copy from acting on, or that no folder
// name holds.
bool windows_allowed(std::string_view prefix)
{
    return std::ranges::none_of(prefix, [](char c) {
        return is_control(static_cast<unsigned char>(c)) ||
               std::string_view("\"%!*?<>|/").find(c) != std::string_view::npos;
    });
}

// The folder that holds a path: up to and including its last '/', or "." when it has none.
std::string_view folder_of(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash + 1);
}

// Writes back to the device what the file system still holds of `path`, so that a command has
// really reached a removable drive when it returns.
std::string posix_sync(std::string_view path)
{
#ifdef __linux__
    return " && sync -f -- " + posix_quote(path);
#else
    (void)path;
    return " && sync";
#endif
}

#ifndef _WIN32
// What system() does: /bin/sh -c LINE in a child process, waited for with SIGINT and SIGQUIT
// ignored, so that a Ctrl-C stops the command and hexsend then sees how it ended; the wait status,
// or -1. The child comes from a plain fork: glibc's system() spawns it with hexsend suspended in
// its place until it has started the shell, which doubles the context switches and moves the
// processes of every command between processors (a fifth of a whole run, measured on a virtual
// machine).
int posix_system(const std::string& line)
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction interrupt_before = {};
    struct sigaction quit_before = {};
    sigaction(SIGINT, &ignore, &interrupt_before);
    sigaction(SIGQUIT, &ignore, &quit_before);
    const pid_t child = fork();
    if (child == 0) {
        sigaction(SIGINT, &interrupt_before, nullptr);
        sigaction(SIGQUIT, &quit_before, nullptr);
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    if (child > 0) {
        while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
        }
    }
    sigaction(SIGINT, &interrupt_before, nullptr);
    sigaction(SIGQUIT, &quit_before, nullptr);
    return status;
}
#endif

} // namespace

bool prefix_allowed(std::string_view prefix, shell_kind shell)
{
    if (prefix.empty())
        return false;
    return shell == shell_kind::posix || windows_allowed(prefix);
}

bool ends_with_separator(std::string_view prefix, shell_kind shell)
{
    const std::string_view separators = shell == shell_kind::posix ? "/" : "\\/:";
    return !prefix.empty() && separators.find(prefix.back()) != std::string_view::npos;
}

std::string quote_operand(std::string_view operand, shell_kind shell)
{
    return shell == shell_kind::posix ? posix_quote(operand) : windows_quote(operand);
}

std::string send_command(std::string_view file, std::string_view prefix, shell_kind shell)
{
    const std::string source = quote_operand(file, shell);
    const std::string target = quote_operand(prefix, shell);
    if (shell == shell_kind::windows)
        return "copy " + source + " " + target;
    return "cp -- " + source + " " + target + posix_sync(prefix);
}

std::string remove_command(std::string_view staged_copy, shell_kind shell)
{
    const std::string target = quote_operand(staged_copy, shell);
    if (shell == shell_kind::windows)
        return "del " + target + " ";
    return "rm -f -- " + target + posix_sync(folder_of(staged_copy));
}

command_status run_command(const std::string& line)
{
    std::fflush(stdout);
#ifdef _WIN32
    // Unless COPYCMD says otherwise, copy asks before it overwrites a file and waits for an answer
    // that nobody gives. Set in the tool's own environment, it reaches the cmd that system starts.
    _putenv("COPYCMD=/Y");
    return std::system(line.c_str()) == 0 ? command_status::success : command_status::failure;
#else
    const int status = posix_system(line);
    if (status == -1)
        return command_status::failure;
    if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT))
        return command_status::interrupted;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? command_status::success
                                                         : command_status::failure;
#endif
}

std::size_t read_available(std::FILE* file, char* into, std::size_t size)
{
#ifdef _WIN32
    const int got = _read(_fileno(file), into, static_cast<unsigned>(size));
    return got > 0 ? static_cast<std::size_t>(got) : 0;
#else
    for (;;) {
        const ssize_t got = read(fileno(file), into, size);
        if (got >= 0 || errno != EINTR)
            return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
#endif
}

bool cut_to_length(std::FILE* file, [[maybe_unused]] std::uint64_t length)
{
    if (std::fflush(file) != 0)
        return false;
#ifdef _WIN32
    // A stream in text mode writes each line feed as CR LF: the file is cut at its position.
    const int descriptor = _fileno(file);
    const __int64 position = _lseeki64(descriptor, 0, SEEK_CUR);
    return position != -1 && _chsize_s(descriptor, position) == 0;
#else
    // The file is cut only when it is longer: a cut, even to the length it has, costs ext4 a
    // journal entry.
    const int descriptor = fileno(file);
    struct stat status = {};
    if (fstat(descriptor, &status) != 0)
        return false;
    const auto size = static_cast<off_t>(length);
    return status.st_size <= size || ftruncate(descriptor, size) == 0;
#endif
}

terminal_size error_terminal_size()
{
#ifdef _WIN32
    // A console draws the progress line only once it takes terminal sequences.
    HANDLE const console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    if (_isatty(_fileno(stderr)) == 0 || GetConsoleMode(console, &mode) == 0 ||
        SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 ||
        GetConsoleScreenBufferInfo(console, &info) == 0)
        return {};
    return {true, info.srWindow.Bottom - info.srWindow.Top + 1,
            info.srWindow.Right - info.srWindow.Left + 1};
#else
    if (isatty(STDERR_FILENO) == 0)
        return {};
    winsize size = {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0)
        return {true, 0, 0};
    return {true, size.ws_row, size.ws_col};
#endif
}

void write_error_now(const char* text, std::size_t size)
{
#ifdef _WIN32
    _write(2, text, static_cast<unsigned>(size));
#else
    while (size > 0) {
        const ssize_t written = write(STDERR_FILENO, text, size);
        if (written <= 0 && errno != EINTR)
            return;
        if (written > 0) {
            text += written;
            size -= static_cast<std::size_t>(written);
        }
    }
#endif
}
