// The file of serial numbers on Windows: read by its name, its numbers taken under LockFileEx on
// NAME.lock, the next one written to a new file flushed by FlushFileBuffers and moved over it by
// MoveFileExW with write-through.
#include "system/serial_file.hpp"

#include "system/stop_signal.hpp"
#include "system/windows/utf16.hpp"

#include <array>
#include <chrono>
#include <string>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace
{

// More than any line of two numbers and their blanks holds.
constexpr std::size_t longest_file = 256;

// A handle closed when it goes.
class handle
{
  public:
    explicit handle(HANDLE value) : value_(value) {}
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    handle(handle&&) = delete;
    handle& operator=(handle&&) = delete;
    ~handle()
    {
        if (value_ != INVALID_HANDLE_VALUE)
            CloseHandle(value_);
    }
    [[nodiscard]] HANDLE get() const { return value_; }
    bool close_now()
    {
        const HANDLE value = value_;
        value_ = INVALID_HANDLE_VALUE;
        return CloseHandle(value) != 0;
    }

  private:
    HANDLE value_;
};

HANDLE open_wide(const std::wstring& name, DWORD access, DWORD disposition)
{
    return CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Writes the line to a new file beside `name`, flushes it and moves it over `name`, the move
// written through to the disk.
bool replace_file(const std::wstring& name, const std::string& line)
{
    const std::wstring fresh = name + L".new";
    handle out(open_wide(fresh, GENERIC_WRITE, CREATE_ALWAYS));
    if (out.get() == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool flushed = WriteFile(out.get(), line.data(), static_cast<DWORD>(line.size()),
                                   &written, nullptr) != 0 &&
                         written == line.size() && FlushFileBuffers(out.get()) != 0;
    if (!out.close_now() || !flushed ||
        MoveFileExW(fresh.c_str(), name.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        DeleteFileW(fresh.c_str());
        return false;
    }
    return true;
}

std::optional<serial_line> read_wide(const std::wstring& name)
{
    handle in(open_wide(name, GENERIC_READ, OPEN_EXISTING));
    if (in.get() == INVALID_HANDLE_VALUE || GetFileType(in.get()) != FILE_TYPE_DISK)
        return std::nullopt;
    std::array<char, longest_file + 1> text{};
    std::size_t size = 0;
    DWORD got = 0;
    while (size < text.size() &&
           ReadFile(in.get(), text.data() + size, static_cast<DWORD>(text.size() - size), &got,
                    nullptr) != 0 &&
           got > 0)
        size += got;
    if (size > longest_file)
        return std::nullopt;
    return parse_serial_line({text.data(), size});
}

} // namespace

std::optional<serial_line> read_serial_file(const char* name)
{
    std::wstring wide;
    if (!utf16::utf8_to_utf16(std::string_view(name), wide))
        return std::nullopt;
    return read_wide(wide);
}

serial_reservation reserve_serial_numbers(const char* name, std::uint64_t count, std::uint64_t most,
                                          std::uint64_t& first)
{
    std::wstring wide;
    if (!utf16::utf8_to_utf16(std::string_view(name), wide))
        return serial_reservation::invalid;
    handle lock(open_wide(wide + L".lock", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS));
    if (lock.get() == INVALID_HANDLE_VALUE)
        return serial_reservation::invalid;
    // Tried a few milliseconds at a time, so that a stop signal ends the wait.
    OVERLAPPED whole = {};
    while (LockFileEx(lock.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                      MAXDWORD, &whole) == 0) {
        if (GetLastError() != ERROR_LOCK_VIOLATION && GetLastError() != ERROR_IO_PENDING)
            return serial_reservation::invalid;
        if (stop_requested())
            return serial_reservation::stopped;
        sleep_unless_stopped(std::chrono::milliseconds(5));
    }
    const std::optional<serial_line> line = read_wide(wide);
    serial_reservation result = serial_reservation::invalid;
    if (line && !serial_numbers_left(*line, count, most))
        result = serial_reservation::run_out;
    else if (line && replace_file(wide, serial_line_text(*line, line->next + count))) {
        first = line->next;
        result = serial_reservation::reserved;
    }
    UnlockFileEx(lock.get(), 0, MAXDWORD, MAXDWORD, &whole);
    return result;
}
