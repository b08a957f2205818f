// What differs between platforms: /bin/sh with cp, rm and sync on POSIX systems, cmd.exe with its
// built-in copy and del on Windows, looking at a file, the chunk file's lock, the read of a pipe,
// the call that sets a file's length, and the terminal.
#include "platform.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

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
#include <fcntl.h>
#include <sys/file.h>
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
command_status status_of(int status)
{
    if (status == -1)
        return command_status::failure;
    if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT))
        return command_status::interrupted;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? command_status::success
                                                         : command_status::failure;
}

// /bin/sh -c LINE in a child process of its own; -1 when none could be made. The child comes from
// a plain fork: glibc's system() spawns it with hexsend suspended in its place until it has started
// the shell, which doubles the context switches and moves the processes of every command between
// processors (a fifth of a whole run, measured on a virtual machine).
pid_t start_shell(const std::string& line, const struct sigaction& interrupt,
                  const struct sigaction& quit)
{
    const pid_t child = fork();
    if (child == 0) {
        sigaction(SIGINT, &interrupt, nullptr);
        sigaction(SIGQUIT, &quit, nullptr);
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

int wait_for(pid_t child)
{
    int status = -1;
    if (child > 0) {
        while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
        }
    }
    return status;
}
#else
// cmd /c LINE in a process of its own, started from the system's cmd.exe (never one that lies in
// the working folder); nullptr when none could be started.
HANDLE start_cmd(const std::string& line)
{
    char system_folder[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryA(system_folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return nullptr;
    const std::string cmd = std::string(system_folder) + "\\cmd.exe";
    std::string command_line = "cmd.exe /c " + line;
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (CreateProcessA(cmd.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       nullptr, &startup, &process) == 0)
        return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

command_status wait_for(HANDLE process)
{
    if (process == nullptr)
        return command_status::failure;
    DWORD code = 1;
    const bool ended = WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(process, &code) != 0;
    CloseHandle(process);
    return ended && code == 0 ? command_status::success : command_status::failure;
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

std::vector<command_status> run_commands(const std::vector<std::string>& lines)
{
    std::fflush(stdout);
    std::vector<command_status> statuses;
    statuses.reserve(lines.size());
#ifdef _WIN32
    // Unless COPYCMD says otherwise, copy asks before it overwrites a file and waits for an answer
    // that nobody gives. Set in the tool's own environment, it reaches every cmd started.
    SetEnvironmentVariableA("COPYCMD", "/Y");
    std::vector<HANDLE> processes;
    processes.reserve(lines.size());
    std::ranges::transform(lines, std::back_inserter(processes), start_cmd);
    // Each is waited for in turn, so that there is no bound on how many run at once.
    std::ranges::transform(processes, std::back_inserter(statuses), wait_for);
#else
    // As system() does, SIGINT and SIGQUIT are ignored while the commands run, so that a Ctrl-C
    // stops the commands and hexsend then sees how each ended.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction interrupt_before = {};
    struct sigaction quit_before = {};
    sigaction(SIGINT, &ignore, &interrupt_before);
    sigaction(SIGQUIT, &ignore, &quit_before);
    std::vector<pid_t> children;
    children.reserve(lines.size());
    std::ranges::transform(lines, std::back_inserter(children), [&](const std::string& line) {
        return start_shell(line, interrupt_before, quit_before);
    });
    std::ranges::transform(children, std::back_inserter(statuses),
                           [](pid_t child) { return status_of(wait_for(child)); });
    sigaction(SIGINT, &interrupt_before, nullptr);
    sigaction(SIGQUIT, &quit_before, nullptr);
#endif
    return statuses;
}

file_kind open_if_regular(const std::string& path, std::FILE*& file)
{
    file = nullptr;
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return file_kind::absent;
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        return file_kind::other;
    file = std::fopen(path.c_str(), "rb");
    return file == nullptr ? file_kind::absent : file_kind::regular;
#else
    // The path is looked at before it is opened, and what was opened is looked at again, in case
    // it changed in between: a FIFO is never opened, and a device only with O_NONBLOCK.
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0)
        return file_kind::absent;
    if (!S_ISREG(status.st_mode))
        return file_kind::other;
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor == -1)
        return file_kind::absent;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        return file_kind::other;
    }
    file = fdopen(descriptor, "rb");
    if (file == nullptr) {
        close(descriptor);
        return file_kind::absent;
    }
    return file_kind::regular;
#endif
}

bool take_chunk_lock(const char* name, chunk_lock& lock)
{
#ifdef _WIN32
    // Windows locks byte ranges, and a locked range can't be read by others: the lock is on one
    // byte far past anything the chunk file will ever hold. The handle only reads, so that copy,
    // which lets no writer in while it reads, still reads the file; one that can't be opened for a
    // sharing violation is another run's, in the middle of a copy.
    constexpr DWORD far_offset_high = 0x40000000;
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file =
        CreateFileA(name, GENERIC_READ, share, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    lock.created = file != INVALID_HANDLE_VALUE;
    if (!lock.created && GetLastError() == ERROR_FILE_EXISTS)
        file = CreateFileA(name, GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return GetLastError() != ERROR_SHARING_VIOLATION;
    lock.handle = reinterpret_cast<std::intptr_t>(file);
    OVERLAPPED range = {};
    range.OffsetHigh = far_offset_high;
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range) ==
        0) {
        const bool held = GetLastError() == ERROR_LOCK_VIOLATION;
        release_chunk_lock(name, lock, held);
        return !held;
    }
    return true;
#else
    // flock, not fcntl: an fcntl lock would go as soon as the chunking closes the chunk file it
    // reopens for each chunk. The descriptor is not handed to the commands' processes, and opening
    // it never waits (a FIFO named like the chunk file).
    constexpr int flags = O_RDWR | O_NONBLOCK | O_CLOEXEC;
    int descriptor = open(name, flags | O_CREAT | O_EXCL, 0666);
    lock.created = descriptor != -1;
    if (!lock.created && errno == EEXIST)
        descriptor = open(name, flags);
    if (descriptor == -1)
        return true;
    lock.handle = descriptor;
    while (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            const bool held = errno == EWOULDBLOCK;
            release_chunk_lock(name, lock, held);
            return !held;
        }
    }
    return true;
#endif
}

void release_chunk_lock(const char* name, chunk_lock& lock, bool keep)
{
    if (lock.handle == -1)
        return;
    const bool remove = lock.created && !keep;
#ifdef _WIN32
    // Marked for deletion while the lock is held, so that no other run's chunk file goes instead.
    if (remove) {
        HANDLE const deleting = CreateFileA(
            name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (deleting != INVALID_HANDLE_VALUE)
            CloseHandle(deleting);
    }
    CloseHandle(reinterpret_cast<HANDLE>(lock.handle));
#else
    // Removed while the lock is held, so that no other run's chunk file goes instead.
    if (remove)
        unlink(name);
    close(static_cast<int>(lock.handle));
#endif
    lock.handle = -1;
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

bool names_open_file(const char* name, std::FILE* file)
{
#ifdef _WIN32
    (void)name;
    (void)file;
    return true; // the chunk file is closed after each chunk (chunk_file_stays_open)
#else
    struct stat named = {};
    struct stat open = {};
    return stat(name, &named) == 0 && fstat(fileno(file), &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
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
