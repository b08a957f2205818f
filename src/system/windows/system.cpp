// The system calls on Windows, every name given to them in UTF-16: cmd.exe started by
// CreateProcessW, file attributes, LockFileEx, _read, _chsize_s, the console, CNG's SHA-256 and
// the log's file.
#include "system/chunk_lock.hpp"
#include "system/files.hpp"
#include "system/log_file.hpp"
#include "system/probes.hpp"
#include "system/processes.hpp"
#include "system/sha256.hpp"
#include "system/stop_signal.hpp"
#include "system/terminal.hpp"
#include "system/volumes.hpp"

#include "system/windows/utf16.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string_view>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
// (after windows.h, which it needs)
#include <bcrypt.h>

namespace
{

// A name held in UTF-8 as the wide calls take it; false for one that is no UTF-8 (a lone
// surrogate given on the command line), which names no file.
bool wide_name(std::string_view name, std::wstring& wide)
{
    return utf16::utf8_to_utf16(name, wide);
}

// GetFileAttributesW of the name; a name that is no UTF-8 is a file that is not there.
DWORD attributes_of(std::string_view name)
{
    std::wstring wide;
    if (!wide_name(name, wide)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    return GetFileAttributesW(wide.c_str());
}

// CreateFileW of the name, never inheritable; a name that is no UTF-8 is a file that is not there.
HANDLE create_file(std::string_view name, DWORD access, DWORD disposition, DWORD flags)
{
    std::wstring wide;
    if (!wide_name(name, wide)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, disposition, flags, nullptr);
}

// The console that the handle writes to, if it is one.
bool is_console(HANDLE handle)
{
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetConsoleMode(handle, &mode) != 0;
}

// Writes UTF-16 to a console, in pieces that WriteConsoleW takes whole (a surrogate pair never
// cut in two).
void write_to_console(HANDLE console, std::wstring_view text)
{
    constexpr std::size_t piece = 8192;
    while (!text.empty()) {
        std::size_t size = std::min(text.size(), piece);
        if (size < text.size() && text[size - 1] >= 0xd800 && text[size - 1] <= 0xdbff)
            --size;
        DWORD written = 0;
        if (WriteConsoleW(console, text.data(), static_cast<DWORD>(size), &written, nullptr) == 0 ||
            written == 0)
            return;
        text.remove_prefix(written);
    }
}

} // namespace

// The C runtime's own splitting of the command line into wmain's words (msvcrt.dll's, which
// MinGW-w64's startup calls for a wmain): the words of main's argv, but in UTF-16.
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expand,
                              int* startup);

std::vector<std::string> command_line_arguments(int /*argc*/, char** /*argv*/)
{
    // The C runtime's argv went through the ANSI code page, which has no place for most
    // characters: the command line is split again as the system holds it, in UTF-16, by the same
    // rules (CommandLineToArgvW's differ on a "" inside double quotes). The C runtime keeps the
    // words.
    int count = 0;
    wchar_t** words = nullptr;
    wchar_t** environment = nullptr;
    int new_mode = 0;
    std::vector<std::string> arguments;
    if (__wgetmainargs(&count, &words, &environment, 0, &new_mode) < 0 || words == nullptr)
        return arguments;
    for (int i = 0; i < count; ++i)
        arguments.push_back(utf16::name_to_utf8(std::wstring_view(words[i])));
    return arguments;
}

std::FILE* open_file(const std::string& path, const char* mode)
{
    std::wstring wide;
    if (!wide_name(path, wide)) {
        errno = ENOENT;
        return nullptr;
    }
    // "N": the C runtime's handle is not inheritable.
    std::wstring wide_mode;
    for (const char* c = mode; *c != '\0'; ++c)
        wide_mode += static_cast<wchar_t>(*c);
    return _wfopen(wide.c_str(), (wide_mode + L"N").c_str());
}

std::FILE* open_source_file(const std::string& path)
{
    return open_file(path, "rb");
}

bool state_of(std::FILE* file, file_state& state)
{
    HANDLE const handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    BY_HANDLE_FILE_INFORMATION information = {};
    FILE_BASIC_INFO times = {};
    if (handle == INVALID_HANDLE_VALUE || GetFileInformationByHandle(handle, &information) == 0 ||
        GetFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof times) == 0)
        return false;
    const auto joined = [](DWORD high, DWORD low) {
        return static_cast<std::uint64_t>(high) << 32U | low;
    };
    state = {information.dwVolumeSerialNumber,
             joined(information.nFileIndexHigh, information.nFileIndexLow),
             joined(information.nFileSizeHigh, information.nFileSizeLow),
             times.LastWriteTime.QuadPart,
             times.ChangeTime.QuadPart,
             information.nNumberOfLinks};
    return true;
}

void open_standard_streams()
{
    // A process started without standard handles has none to take: no file takes their place.
}

void write_text(std::FILE* stream, std::string_view text)
{
    // To a console as its characters, each line end as the stream's text mode writes it; to a
    // file or a pipe as UTF-8, through the stream.
    HANDLE const handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (!is_console(handle)) {
        const std::string shown = utf16::shown_utf8(text);
        std::fwrite(shown.data(), 1, shown.size(), stream);
        // The C runtime buffers standard error in a file too: it is written at once, before the
        // output of a command that follows.
        if (stream == stderr)
            std::fflush(stderr);
        return;
    }
    std::fflush(stream);
    std::wstring wide;
    utf16::utf8_to_utf16(utf16::shown_utf8(text), wide);
    std::wstring lines;
    lines.reserve(wide.size() + wide.size() / 16);
    for (const wchar_t c : wide) {
        if (c == L'\n')
            lines += L'\r';
        lines += c;
    }
    write_to_console(handle, lines);
}

std::filesystem::path file_system_path(std::string_view name)
{
    // Made from UTF-16 here rather than from char8_t, whose conversion throws on what is no UTF-8.
    std::wstring wide;
    if (!wide_name(name, wide))
        return {};
    return std::filesystem::path(std::move(wide));
}

std::string name_of(const std::filesystem::path& path)
{
    return utf16::name_to_utf8(std::wstring_view(path.native()));
}

bool can_be_name(std::string_view name)
{
    std::wstring wide;
    return wide_name(name, wide);
}

bool same_name(std::string_view a, std::string_view b)
{
    std::wstring wide_a;
    std::wstring wide_b;
    if (!wide_name(a, wide_a) || !wide_name(b, wide_b) || wide_a.size() > INT_MAX ||
        wide_b.size() > INT_MAX)
        return a == b;
    return CompareStringOrdinal(wide_a.data(), static_cast<int>(wide_a.size()), wide_b.data(),
                                static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

namespace
{

// The standard handles, each once and made inheritable: all that the commands' processes inherit.
std::vector<HANDLE> standard_handles()
{
    std::vector<HANDLE> handles;
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE const handle = GetStdHandle(which);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
            std::ranges::find(handles, handle) != handles.end())
            continue;
        if (SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != 0)
            handles.push_back(handle);
    }
    return handles;
}

// The attribute list that limits what a process inherits to `handles`; empty when it can't be
// made.
std::vector<char> inherit_only(std::vector<HANDLE>& handles)
{
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> list(size);
    auto* const attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
    if (size == 0 || InitializeProcThreadAttributeList(attributes, 1, 0, &size) == 0)
        return {};
    if (UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                  handles.size() * sizeof(HANDLE), nullptr, nullptr) == 0) {
        DeleteProcThreadAttributeList(attributes);
        return {};
    }
    return list;
}

// The system's cmd.exe (never one that lies in the working folder); "" when the system folder
// can't be told.
std::wstring system_cmd()
{
    wchar_t folder[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return L"";
    return std::wstring(folder, length) + L"\\cmd.exe";
}

// What the processes of one step are started with: the system's cmd.exe, and the standard handles
// they inherit, alone (no handle of the tool's own: the source, the chunk file's lock, the log).
struct command_start {
    std::wstring cmd = system_cmd();
    std::vector<HANDLE> handles = standard_handles();
    std::vector<char> attributes = handles.empty() ? std::vector<char>() : inherit_only(handles);
};

// cmd /d /c LINE in a process of its own (/d: without the AutoRun commands of the registry, which
// would run before each copy and delete); nullptr when none could be started, or when the line is
// no UTF-8.
HANDLE start_cmd(const command_start& start, const std::string& line)
{
    std::wstring wide_line;
    if (start.cmd.empty() || !wide_name(line, wide_line))
        return nullptr;
    std::wstring command_line = L"cmd.exe /d /c " + wide_line;
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
    const bool limited = !start.attributes.empty();
    if (limited)
        startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(
            const_cast<char*>(start.attributes.data()));
    PROCESS_INFORMATION process = {};
    if (CreateProcessW(start.cmd.c_str(), command_line.data(), nullptr, nullptr,
                       limited ? TRUE : FALSE, EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                       &startup.StartupInfo, &process) == 0)
        return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
}

// How a cmd's exit code tells it ended: one ended by Ctrl-C exits with STATUS_CONTROL_C_EXIT.
command_status status_of(DWORD code)
{
    if (code == static_cast<DWORD>(STATUS_CONTROL_C_EXIT))
        return command_status::interrupted;
    return code == 0 ? command_status::success : command_status::failure;
}

// How the process ended, once it has, its handle then closed; nothing while it runs.
std::optional<command_status> reaped(const process& child)
{
    if (child.id == -1)
        return command_status::failure;
    HANDLE const handle = reinterpret_cast<HANDLE>(child.id);
    if (WaitForSingleObject(handle, 0) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 1;
    const bool told = GetExitCodeProcess(handle, &code) != 0;
    CloseHandle(handle);
    return told ? status_of(code) : command_status::failure;
}

} // namespace

process start_process(const std::string& line)
{
    std::fflush(stdout);
    // Unless COPYCMD says otherwise, copy asks before it overwrites a file and waits for an answer
    // that nobody gives. Set in the tool's own environment, it reaches every cmd started.
    SetEnvironmentVariableW(L"COPYCMD", L"/Y");
    command_start start;
    HANDLE const started = start_cmd(start, line);
    if (!start.attributes.empty())
        DeleteProcThreadAttributeList(
            reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(start.attributes.data()));
    return {started == nullptr ? -1 : reinterpret_cast<std::intptr_t>(started), -1};
}

std::vector<ended_process> wait_for_processes(const std::vector<process>& running,
                                              std::chrono::milliseconds timeout)
{
    // One wait takes MAXIMUM_WAIT_OBJECTS handles at the most: with more, the first of them are
    // waited for, 10 ms at a time, and every one is asked after each wait. One that could not be
    // started has ended already.
    std::vector<HANDLE> handles;
    for (const process& child : running) {
        if (child.id != -1 && handles.size() < MAXIMUM_WAIT_OBJECTS)
            handles.push_back(reinterpret_cast<HANDLE>(child.id));
    }
    DWORD milliseconds = timeout.count() < 0 ? INFINITE : static_cast<DWORD>(timeout.count());
    if (handles.size() < running.size())
        milliseconds =
            std::min<DWORD>(milliseconds, handles.size() == MAXIMUM_WAIT_OBJECTS ? 10 : 0);
    WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, milliseconds);
    std::vector<ended_process> ended;
    for (std::size_t i = 0; i < running.size(); ++i) {
        if (const std::optional<command_status> status = reaped(running[i]))
            ended.push_back({i, *status});
    }
    return ended;
}

std::vector<ended_process> wait_for_processes_or(const std::vector<process>& running,
                                                 std::chrono::milliseconds timeout,
                                                 const std::vector<int>& /*watched*/,
                                                 const std::vector<int>& /*changed*/)
{
    // Nothing tells a drive letter's change here along with the processes: the wait is cut short.
    constexpr std::chrono::milliseconds longest{250};
    if (timeout.count() < 0 || timeout > longest)
        timeout = longest;
    if (!running.empty())
        return wait_for_processes(running, timeout);
    sleep_unless_stopped(timeout);
    return {};
}

file_kind open_if_regular(const std::string& path, std::FILE*& file)
{
    file = nullptr;
    const DWORD attributes = attributes_of(path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return file_kind::absent;
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        return file_kind::other;
    file = open_file(path, "rb");
    return file == nullptr ? file_kind::absent : file_kind::regular;
}

bool is_missing(const std::string& path)
{
    return attributes_of(path) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND;
}

folder_look look_at_folder(const std::string& folder, disk_sequences* /*remembered*/)
{
    std::wstring wide;
    const DWORD attributes =
        wide_name(folder, wide) ? GetFileAttributesW(wide.c_str()) : INVALID_FILE_ATTRIBUTES;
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
    WIN32_FIND_DATAW entry = {};
    HANDLE const listing = FindFirstFileW((wide + (separated ? L"*" : L"\\*")).c_str(), &entry);
    if (listing == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND)
        return {folder_state::failing};
    if (listing != INVALID_HANDLE_VALUE)
        FindClose(listing);
    // A volume whose serial can't be read for another reason than a drive that is not ready (Wine
    // has none for a drive linked to a folder, until one is set) is told by its attribute alone.
    wchar_t root[MAX_PATH] = {};
    DWORD serial = 0;
    if (GetVolumePathNameW(wide.c_str(), root, MAX_PATH) == 0)
        return {folder_state::failing};
    if (GetVolumeInformationW(root, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0) == 0) {
        if (GetLastError() == ERROR_NOT_READY)
            return {folder_state::failing};
        serial = 0;
    }
    // A drive letter linked to a folder (as Wine makes them) keeps its serial when the volume on
    // that folder goes: only the folder's reparse-point attribute tells the two apart.
    const bool mounted = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return {folder_state::there, (static_cast<std::uint64_t>(mounted) << 32) | serial, mounted};
}

namespace
{

// True under Wine, whose volume manager makes a volume of every drive letter, of one linked to a
// bare folder too.
bool every_letter_a_volume()
{
    HMODULE const ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace

bool file_system_at(const std::string& folder, const folder_look& look)
{
    if (look.state != folder_state::there)
        return false;
    if (look.mount_point)
        return true;
    // A drive's root that the volume manager knows as a volume of its own (under Wine, only the
    // mount's reparse point above tells).
    if (every_letter_a_volume())
        return false;
    std::wstring wide;
    wchar_t name[MAX_PATH] = {};
    return folder.size() == 3 && folder[1] == ':' && wide_name(folder, wide) &&
           GetVolumeNameForVolumeMountPointW(wide.c_str(), name, MAX_PATH) != 0;
}

bool take_chunk_lock(const char* name, chunk_lock& lock)
{
    // Windows locks byte ranges, and a locked range can't be read by others: the lock is on one
    // byte far past anything the chunk file will ever hold. The handle only reads, so that copy,
    // which lets no writer in while it reads, still reads the file; one that can't be opened for a
    // sharing violation is another run's, in the middle of a copy.
    constexpr DWORD far_offset_high = 0x40000000;
    HANDLE file = create_file(name, GENERIC_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    lock.created = file != INVALID_HANDLE_VALUE;
    if (!lock.created && GetLastError() == ERROR_FILE_EXISTS)
        file = create_file(name, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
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
        HANDLE const deleting = create_file(name, DELETE, OPEN_EXISTING,
                                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE);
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
    // To a console as its characters, converted a piece at a time without taking memory (this
    // runs in the handler of Ctrl-C too); elsewhere as the bytes are.
    HANDLE const console = GetStdHandle(STD_ERROR_HANDLE);
    if (!is_console(console)) {
        _write(2, text, static_cast<unsigned>(size));
        return;
    }
    constexpr std::size_t piece = 256;
    wchar_t units[piece + 2];
    std::size_t used = 0;
    for (std::string_view rest(text, size); !rest.empty();) {
        const utf16::decoded next = utf16::decode_utf8(rest);
        const char32_t code_point = next.character ? next.code_point : utf16::replacement;
        if (code_point == U'\n')
            units[used++] = L'\r'; // as the stream's text mode writes a line end
        if (code_point >= 0x10000U) {
            units[used++] = static_cast<wchar_t>(0xd800U | ((code_point - 0x10000U) >> 10U));
            units[used++] = static_cast<wchar_t>(0xdc00U | ((code_point - 0x10000U) & 0x3ffU));
        } else {
            units[used++] = static_cast<wchar_t>(code_point);
        }
        rest.remove_prefix(next.length);
        if (used >= piece || rest.empty()) {
            write_to_console(console, std::wstring_view(units, used));
            used = 0;
        }
    }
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
    // device (NUL, CON) is no disk file. Every write goes to the end of the file (append_to_file);
    // FILE_WRITE_DATA lets an append that failed be cut back, and reading rights let LockFileEx
    // lock it and the last line be read. The handle is not inheritable, so that no command's
    // process gets it.
    const DWORD attributes = attributes_of(path);
    if (attributes != INVALID_FILE_ATTRIBUTES
            ? (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0
            : GetLastError() != ERROR_FILE_NOT_FOUND)
        return false;
    HANDLE const opened = create_file(path, FILE_APPEND_DATA | FILE_WRITE_DATA | FILE_READ_DATA,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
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

namespace
{

// An OVERLAPPED that places a synchronous read or write at `offset`; all ones: at the end of the
// file.
OVERLAPPED at_offset(std::uint64_t offset)
{
    OVERLAPPED place = {};
    place.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
    place.OffsetHigh = static_cast<DWORD>(offset >> 32U);
    return place;
}

// Reads up to `size` characters of the file from `offset` on; 0 at its end or on an error.
std::size_t read_at(HANDLE handle, std::uint64_t offset, char* into, std::size_t size)
{
    OVERLAPPED place = at_offset(offset);
    DWORD got = 0;
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    return ReadFile(handle, into, wanted, &got, &place) != 0 ? got : 0;
}

} // namespace

append_result append_to_file(appending_file& file, std::string_view header, std::string_view text)
{
    append_result result;
    if (file.handle == -1)
        return result;
    // The lock is on one byte far past anything the file will hold, as the chunk file's is, so
    // that it keeps no reader out.
    HANDLE const handle = reinterpret_cast<HANDLE>(file.handle);
    OVERLAPPED range = {};
    range.OffsetHigh = 0x40000000;
    const bool locked = LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range) != 0;
    LARGE_INTEGER size = {};
    if (GetFileSizeEx(handle, &size) != 0) {
        const auto before = static_cast<std::uint64_t>(size.QuadPart);
        const std::string whole =
            lead_of(before, header, result.completed_line,
                    [handle](std::uint64_t offset, char* into, std::size_t count) {
                        return read_at(handle, offset, into, count);
                    }) +
            std::string(text);
        OVERLAPPED end = at_offset(~std::uint64_t{0});
        DWORD written = 0;
        result.appended = whole.size() <= MAXDWORD &&
                          WriteFile(handle, whole.data(), static_cast<DWORD>(whole.size()),
                                    &written, &end) != 0 &&
                          written == whole.size() && FlushFileBuffers(handle) != 0;
        // Undone: what the write put there goes, and the cut is flushed too.
        LARGE_INTEGER now = {};
        LARGE_INTEGER cut = {};
        cut.QuadPart = size.QuadPart;
        if (!result.appended && GetFileSizeEx(handle, &now) != 0 && now.QuadPart > size.QuadPart &&
            SetFilePointerEx(handle, cut, nullptr, FILE_BEGIN) != 0 && SetEndOfFile(handle) != 0)
            FlushFileBuffers(handle);
    }
    if (locked)
        UnlockFileEx(handle, 0, 1, 0, &range);
    return result;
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
    HANDLE const opened = create_file(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (opened == INVALID_HANDLE_VALUE)
        return {};
    const file_identity identity =
        GetFileType(opened) == FILE_TYPE_DISK ? identity_of_handle(opened) : file_identity{};
    CloseHandle(opened);
    return identity;
}

folder_identity identity_of_folder(const std::string& folder)
{
    std::wstring wide;
    HANDLE const opened = create_file(folder, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (opened == INVALID_HANDLE_VALUE || !wide_name(folder, wide)) {
        if (opened != INVALID_HANDLE_VALUE)
            CloseHandle(opened);
        return {};
    }
    BY_HANDLE_FILE_INFORMATION information = {};
    folder_identity identity;
    // The volume by its GUID path, which no two volumes share; a drive that has none (subst, a
    // network drive) by the folder's final path, the name it has on the volume behind the drive.
    wchar_t root[MAX_PATH] = {};
    wchar_t volume[MAX_PATH] = {};
    if (GetFileInformationByHandle(opened, &information) != 0 &&
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        identity.index = static_cast<std::uint64_t>(information.nFileIndexHigh) << 32U |
                         information.nFileIndexLow;
        if (GetVolumePathNameW(wide.c_str(), root, MAX_PATH) != 0 &&
            GetVolumeNameForVolumeMountPointW(root, volume, MAX_PATH) != 0) {
            identity.volume = utf16::name_to_utf8(std::wstring_view(volume));
            identity.there = true;
        } else {
            std::wstring final_path(32768, L'\0');
            const DWORD length = GetFinalPathNameByHandleW(opened, final_path.data(),
                                                           static_cast<DWORD>(final_path.size()),
                                                           FILE_NAME_NORMALIZED);
            identity.there = length > 0 && length < final_path.size();
            final_path.resize(identity.there ? length : 0);
            identity.volume = utf16::name_to_utf8(std::wstring_view(final_path));
        }
    }
    CloseHandle(opened);
    return identity.there ? identity : folder_identity{};
}

disk_identity disk_under(const std::string& folder)
{
    std::wstring wide;
    wchar_t root[MAX_PATH] = {};
    if (!wide_name(folder, wide) || GetVolumePathNameW(wide.c_str(), root, MAX_PATH) == 0)
        return {};
    // Only a drive's root names a drive: a volume mounted on a folder has no letter.
    const bool drive_root =
        root[0] != L'\0' && root[1] == L':' && root[2] == L'\\' && root[3] == L'\0';
    return drive_root ? usb_drive_identity(root[0]) : disk_identity{};
}

file_identity identity_of(const appending_file& file)
{
    return file.handle == -1 ? file_identity{}
                             : identity_of_handle(reinterpret_cast<HANDLE>(file.handle));
}
