// The stop signals on Windows: one console control handler for Ctrl-C, Ctrl-Break and the console
// closing, which sets the flag and an event that every wait takes along with what it waits for.
#include "system/stop_signal.hpp"

#include <io.h>

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace
{

// The signal's owner: the console event that came (0: none yet), when it came (GetTickCount64's
// milliseconds), the event that wakes the waits, and what a second event writes first. The
// handler runs on a thread of its own.
volatile LONG stop_event = 0;
volatile LONG64 first_event_time = 0;
HANDLE wake_event = nullptr;
const char* volatile last_words = nullptr;
volatile std::size_t last_words_size = 0;

// A console that closes ends the process once its handler returns, and in any case within about
// five seconds: the orderly stop has until then, and ends the process itself.
void outlive_the_console()
{
    Sleep(INFINITE);
}

BOOL WINAPI on_console_event(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    // (The time is set by the first event alone, before the flag, so that a second one that
    // follows at once on another thread finds it.)
    const auto now = static_cast<LONG64>(GetTickCount64());
    InterlockedCompareExchange64(&first_event_time, now, 0);
    if (InterlockedExchange(&stop_event, 1) != 0) {
        // A console closing never ends the orderly stop, nor an event that follows the first
        // within second_signal_delay.
        if (event == CTRL_CLOSE_EVENT)
            outlive_the_console();
        if (now - first_event_time < second_signal_delay.count())
            return TRUE;
        if (last_words != nullptr)
            _write(2, last_words, static_cast<unsigned>(last_words_size));
        ExitProcess(STATUS_CONTROL_C_EXIT);
    }
    SetEvent(wake_event);
    if (event == CTRL_CLOSE_EVENT)
        outlive_the_console();
    return TRUE;
}

} // namespace

void catch_stop_signals()
{
    wake_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool stop_requested()
{
    return stop_event != 0;
}

void end_by_stop_signal()
{
    if (stop_event == 0)
        return;
    std::fflush(stdout);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

void sleep_unless_stopped(std::chrono::milliseconds duration)
{
    const auto milliseconds = static_cast<DWORD>(duration.count());
    if (wake_event == nullptr)
        Sleep(milliseconds);
    else
        WaitForSingleObject(wake_event, milliseconds);
}

bool wait_for_input(std::FILE* /*file*/)
{
    // A read of a pipe or of the console can't be waited for along with an event: it blocks, and
    // Ctrl-C ends a read of the console.
    return stop_event == 0;
}

void set_last_words(std::string_view text)
{
    last_words = nullptr;
    last_words_size = text.size();
    last_words = text.empty() ? nullptr : text.data();
}
