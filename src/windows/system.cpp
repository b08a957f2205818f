// The system calls on Windows: cmd.exe started by CreateProcess, file attributes, LockFileEx,
// _read, _chsize_s, the console, CNG's SHA-256 and the log's file.
#include "system.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
// (after windows.h, which it needs)
#include <bcrypt.h>

std::FILE* open_file(const std::string& path, const char* mode)
{
    // "N": the C runtime's handle is not inheritable.
    return std::fopen(path.c_str(), (std::string(mode) + "N").c_str());
}

void open_standard_streams()
{
    // A process started without standard handles has none to take: no file takes their place.
}

void write_text(std::FILE* stream, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
}

std::filesystem::path file_system_path(std::string_view name)
{
    return std::filesystem::path(name);
}

std::string name_of(const std::filesystem::path& path)
{
    return path.string();
}

namespace
{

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

} // namespace

std::vector<command_status> run_commands(const std::vector<std::string>& lines)
{
    std::fflush(stdout);
    std::vector<command_status> statuses;
    statuses.reserve(lines.size());
    // Unless COPYCMD says otherwise, copy asks before it overwrites a file and waits for an answer
    // that nobody gives. Set in the tool's own environment, it reaches every cmd started.
    SetEnvironmentVariableA("COPYCMD", "/Y");
    std::vector<HANDLE> processes;
    processes.reserve(lines.size());
    std::ranges::transform(lines, std::back_inserter(processes), start_cmd);
    // Each is waited for in turn, so that there is no bound on how many run at once.
    std::ranges::transform(processes, std::back_inserter(statuses), wait_for);
    return statuses;
}

file_kind open_if_regular(const std::string& path, std::FILE*& file)
{
    file = nullptr;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return file_kind::absent;
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        return file_kind::other;
    file = open_file(path, "rb");
    return file == nullptr ? file_kind::absent : file_kind::regular;
}

bool is_missing(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
           GetLastError() == ERROR_FILE_NOT_FOUND;
}

folder_look look_at_folder(const std::string& folder, disk_sequences* /*remembered*/)
{
    const DWORD attributes = GetFileAttributesA(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return {error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                    ? folder_state::absent
                    : folder_state::failing};
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return {folder_state::absent};
    const bool separated = std::string_view("\\/:").find(folder.back()) != std::string_view::npos;
    // An empty drive's root lists nothing at all, not even "." and "..".
    WIN32_FIND_DATAA entry = {};
    HANDLE const listing = FindFirstFileA((folder + (separated ? "*" : "\\*")).c_str(), &entry);
    if (listing == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND)
        return {folder_state::failing};
    if (listing != INVALID_HANDLE_VALUE)
        FindClose(listing);
    // A volume whose serial can't be read for another reason than a drive that is not ready (Wine
    // has none for a drive linked to a folder, until one is set) is told by its attribute alone.
    char root[MAX_PATH] = {};
    DWORD serial = 0;
    if (GetVolumePathNameA(folder.c_str(), root, MAX_PATH) == 0)
        return {folder_state::failing};
    if (GetVolumeInformationA(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) == 0) {
        if (GetLastError() == ERROR_NOT_READY)
            return {folder_state::failing};
        serial = 0;
    }
    // A drive letter linked to a folder (as Wine makes them) keeps its serial when the volume on
    // that folder goes: only the folder's reparse-point attribute tells the two apart.
    const bool mounted = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return {folder_state::there, (static_cast<std::uint64_t>(mounted) << 32) | serial, mounted};
}

bool take_chunk_lock(const char* name, chunk_lock& lock)
{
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
}

void release_chunk_lock(const char* name, chunk_lock& lock, bool keep)
{
    if (lock.handle == -1)
        return;
    const bool remove = lock.created && !keep;
    // Marked for deletion while the lock is held, so that no other run's chunk file goes instead.
    if (remove) {
        HANDLE const deleting = CreateFileA(
            name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (deleting != INVALID_HANDLE_VALUE)
            CloseHandle(deleting);
    }
    CloseHandle(reinterpret_cast<HANDLE>(lock.handle));
    lock.handle = -1;
}

std::size_t read_available(std::FILE* file, char* into, std::size_t size)
{
    const int got = _read(_fileno(file), into, static_cast<unsigned>(size));
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool names_open_file(const char* /*name*/, std::FILE* /*file*/)
{
    return true; // the chunk file is closed after each chunk (chunk_file_stays_open)
}

bool cut_to_length(std::FILE* file, std::uint64_t /*length*/)
{
    if (std::fflush(file) != 0)
        return false;
    // A stream in text mode writes each line feed as CR LF: the file is cut at its position.
    const int descriptor = _fileno(file);
    const __int64 position = _lseeki64(descriptor, 0, SEEK_CUR);
    return position != -1 && _chsize_s(descriptor, position) == 0;
}

terminal_size error_terminal_size()
{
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
}

void write_error_now(const char* text, std::size_t size)
{
    _write(2, text, static_cast<unsigned>(size));
}

// The SHA-256 from the system's CNG (bcrypt), gmtime_s, and the log's file opened for appending
// data alone, written under LockFileEx and flushed by FlushFileBuffers.
namespace
{

constexpr ULONG sha256_size = 32;

} // namespace

// The algorithm's provider, the hash, and the memory CNG keeps the hash's state in.
struct sha256_state {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::vector<UCHAR> object;
};

void free_sha256_state(sha256_state* state)
{
    if (state == nullptr)
        return;
    if (state->hash != nullptr)
        BCryptDestroyHash(state->hash);
    if (state->algorithm != nullptr)
        BCryptCloseAlgorithmProvider(state->algorithm, 0);
    delete state;
}

sha256_hash start_sha256()
{
    sha256_hash hash;
    hash.state.reset(new sha256_state);
    sha256_state& state = *hash.state;
    DWORD object_size = 0;
    ULONG got = 0;
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&state.algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !BCRYPT_SUCCESS(BCryptGetProperty(state.algorithm, BCRYPT_OBJECT_LENGTH,
                                          reinterpret_cast<PUCHAR>(&object_size),
                                          sizeof object_size, &got, 0))) {
        hash.state.reset();
        return hash;
    }
    state.object.resize(object_size);
    if (!BCRYPT_SUCCESS(BCryptCreateHash(state.algorithm, &state.hash, state.object.data(),
                                         object_size, nullptr, 0, 0)))
        hash.state.reset();
    return hash;
}

void add_to_sha256(sha256_hash& hash, std::string_view bytes)
{
    // CNG takes a ULONG's worth of bytes at a time, and only reads them, though its parameter
    // is not const.
    constexpr std::size_t most = std::size_t{1} << 30U;
    while (hash.state != nullptr && !bytes.empty()) {
        const std::size_t size = std::min(bytes.size(), most);
        auto* const data = reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data()));
        if (!BCRYPT_SUCCESS(BCryptHashData(hash.state->hash, data, static_cast<ULONG>(size), 0)))
            hash.state.reset();
        bytes.remove_prefix(size);
    }
}

std::string finish_sha256(sha256_hash& hash)
{
    UCHAR digest[sha256_size] = {};
    const bool finished =
        hash.state != nullptr &&
        BCRYPT_SUCCESS(BCryptFinishHash(hash.state->hash, digest, sha256_size, 0));
    hash.state.reset();
    return finished ? hex_digits(digest, sha256_size) : std::string();
}

bool utc_time(std::time_t when, std::tm& into)
{
    return gmtime_s(&into, &when) == 0;
}

bool open_for_appending(const std::string& path, appending_file& file)
{
    file.handle = -1;
    // Looked at first, as open_if_regular does, and what was opened again: a named pipe or a
    // device (NUL, CON) is no disk file. With FILE_APPEND_DATA and no FILE_WRITE_DATA, every write
    // goes to the end of the file; reading rights let LockFileEx lock it. The handle is not
    // inheritable, so that no command's process gets it.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES
            ? (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0
            : GetLastError() != ERROR_FILE_NOT_FOUND)
        return false;
    HANDLE const opened = CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_READ_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return false;
    file.created = GetLastError() != ERROR_ALREADY_EXISTS;
    if (GetFileType(opened) != FILE_TYPE_DISK) {
        CloseHandle(opened);
        return false;
    }
    file.handle = reinterpret_cast<std::intptr_t>(opened);
    return true;
}

bool append_to_file(appending_file& file, std::string_view header, std::string_view text)
{
    if (file.handle == -1)
        return false;
    // The lock is on one byte far past anything the file will hold, as the chunk file's is, so
    // that it keeps no reader out.
    HANDLE const handle = reinterpret_cast<HANDLE>(file.handle);
    OVERLAPPED range = {};
    range.OffsetHigh = 0x40000000;
    const bool locked = LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range) != 0;
    LARGE_INTEGER size = {};
    bool appended = GetFileSizeEx(handle, &size) != 0;
    if (appended) {
        const std::string whole =
            (size.QuadPart == 0 ? std::string(header) : std::string()) + std::string(text);
        DWORD written = 0;
        appended = whole.size() <= MAXDWORD &&
                   WriteFile(handle, whole.data(), static_cast<DWORD>(whole.size()), &written,
                             nullptr) != 0 &&
                   written == whole.size() && FlushFileBuffers(handle) != 0;
    }
    if (locked)
        UnlockFileEx(handle, 0, 1, 0, &range);
    return appended;
}

void close_appending_file(appending_file& file)
{
    if (file.handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(file.handle));
    file.handle = -1;
}

namespace
{

file_identity identity_of_handle(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION information = {};
    if (GetFileInformationByHandle(handle, &information) == 0)
        return {};
    return {true, information.dwVolumeSerialNumber,
            static_cast<std::uint64_t>(information.nFileIndexHigh) << 32U |
                information.nFileIndexLow};
}

} // namespace

file_identity identity_of(const std::string& path)
{
    // Opened for no access at all, a folder too (backup semantics): nothing is read or locked.
    HANDLE const opened =
        CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE)
        return {};
    const file_identity identity =
        GetFileType(opened) == FILE_TYPE_DISK ? identity_of_handle(opened) : file_identity{};
    CloseHandle(opened);
    return identity;
}

file_identity identity_of(const appending_file& file)
{
    return file.handle == -1 ? file_identity{}
                             : identity_of_handle(reinterpret_cast<HANDLE>(file.handle));
}
