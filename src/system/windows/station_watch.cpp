// What a station watches, on Windows: no mount table tells a drive letter's change (the station
// looks at its sockets every 250 ms instead), and standard input, read only as far as it holds a
// line: a pipe's bytes peeked at, a console's input read once it holds Enter.
#include "system/station_watch.hpp"

#include <io.h>
#include <windows.h>

namespace
{

// How many bytes standard input gives now without blocking: 0 for none yet; -1 at its end.
long long readable_now(HANDLE input)
{
    switch (GetFileType(input)) {
    case FILE_TYPE_PIPE: {
        DWORD available = 0;
        if (PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr) == 0)
            return -1; // the writer closed it
        return available;
    }
    case FILE_TYPE_DISK:
        return 4096;
    case FILE_TYPE_CHAR: {
        DWORD mode = 0;
        if (GetConsoleMode(input, &mode) == 0)
            return -1; // NUL, or another device that gives nothing
        INPUT_RECORD records[64];
        DWORD count = 0;
        if (PeekConsoleInputW(input, records, 64, &count) == 0)
            return -1;
        for (DWORD i = 0; i < count; ++i) {
            const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
            if (records[i].EventType == KEY_EVENT && key.bKeyDown != 0 &&
                key.wVirtualKeyCode == VK_RETURN)
                return 1; // a line is there: its read does not block
        }
        return 0;
    }
    default:
        return -1;
    }
}

} // namespace

station_watch::station_watch() = default;

station_watch::~station_watch() = default;

std::vector<ended_process> station_watch::wait(const std::vector<process>& running,
                                               std::chrono::milliseconds timeout) const
{
    return wait_for_processes_or(running, timeout, {});
}

std::vector<std::string> station_watch::typed_lines()
{
    std::vector<std::string> lines;
    HANDLE const input = GetStdHandle(STD_INPUT_HANDLE);
    while (!input_ended_) {
        const long long now =
            input == nullptr || input == INVALID_HANDLE_VALUE ? -1 : readable_now(input);
        if (now == 0)
            break;
        char block[4096];
        const int got = now < 0 ? 0 : _read(0, block, sizeof block);
        if (got <= 0) {
            input_ended_ = true;
            if (!pending_.empty())
                lines.push_back(pending_);
            break;
        }
        take(block, static_cast<std::size_t>(got), lines);
    }
    return lines;
}
