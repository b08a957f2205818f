// What a station watches, on Windows: no mount table tells a drive letter's change (the station
// looks at its sockets every 250 ms instead), and standard input, read by a thread of its own (a
// pipe can't always be peeked at: Wine's pipes from Unix can't), the next block once the station
// took the last one.
#include "system/station_watch.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <windows.h>

// What the thread read from standard input and the station has not taken yet.
struct typed_input {
    std::mutex mutex;
    std::condition_variable taken;
    std::string bytes;
    bool ended = false;
};

namespace
{

// Reads standard input to its end (a closed pipe, NUL, a file's end or a read that fails), a block
// at a time, each once the one before was taken. The thread is left to the end of the process,
// which ends it where it still waits for a line.
void read_input(typed_input& input)
{
    HANDLE const handle = GetStdHandle(STD_INPUT_HANDLE);
    for (;;) {
        char block[4096];
        DWORD got = 0;
        const bool read = handle != nullptr && handle != INVALID_HANDLE_VALUE &&
                          ReadFile(handle, block, sizeof block, &got, nullptr) != 0 && got > 0;
        std::unique_lock lock(input.mutex);
        if (!read) {
            input.ended = true;
            return;
        }
        input.bytes.assign(block, got);
        input.taken.wait(lock, [&input] { return input.bytes.empty(); });
    }
}

} // namespace

station_watch::station_watch() : typed_(std::make_shared<typed_input>())
{
    std::thread([input = typed_] { read_input(*input); }).detach();
}

station_watch::~station_watch() = default;

std::vector<ended_process> station_watch::wait(const std::vector<process>& running,
                                               std::chrono::milliseconds timeout) const
{
    return wait_for_processes_or(running, timeout, {});
}

std::vector<std::string> station_watch::typed_lines()
{
    std::vector<std::string> lines;
    if (input_ended_)
        return lines;
    bool ended = false;
    {
        const std::lock_guard lock(typed_->mutex);
        take(typed_->bytes.data(), typed_->bytes.size(), lines);
        typed_->bytes.clear();
        ended = typed_->ended;
    }
    typed_->taken.notify_one();
    if (ended)
        end_input(lines);
    return lines;
}
