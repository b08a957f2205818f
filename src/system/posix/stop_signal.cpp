// The stop signals on POSIX systems: one handler for SIGINT, SIGTERM and SIGHUP, which sets the
// flag and writes to a pipe that every wait polls along with what it waits for.
#include "system/stop_signal.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace
{

// The signal's owner: the signal that came (0: none), when it came, the pipe that wakes the
// waits, and what a second signal writes first. The handler runs with every stop signal blocked,
// so that it is never entered twice at once.
volatile std::sig_atomic_t stop_signal = 0;
timespec first_signal_time = {};
int wake_pipe[2] = {-1, -1};
const char* volatile last_words = nullptr;
volatile std::size_t last_words_size = 0;

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// True when a signal that comes once the stop began is to end hexsend at once: never a hang-up (a
// terminal that closes sends one from its shell and one from the kernel), nor a signal within
// second_signal_delay of the first (one signal delivered twice, not a key pressed again).
bool ends_at_once(int signal)
{
    if (signal == SIGHUP)
        return false;
    timespec now = {};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return true;
    const long long since = (static_cast<long long>(now.tv_sec) - first_signal_time.tv_sec) * 1000 +
                            (now.tv_nsec - first_signal_time.tv_nsec) / 1000000;
    return since >= second_signal_delay.count();
}

extern "C" void on_stop_signal(int signal)
{
    const int saved = errno;
    if (stop_signal != 0) {
        if (!ends_at_once(signal)) {
            errno = saved;
            return;
        }
        if (last_words != nullptr && write(STDERR_FILENO, last_words, last_words_size) < 0) {
            // (nothing more can be done: hexsend ends at once)
        }
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    clock_gettime(CLOCK_MONOTONIC, &first_signal_time);
    stop_signal = signal;
    if (wake_pipe[1] != -1 && write(wake_pipe[1], "", 1) < 0) {
        // (a full pipe wakes the waits all the same)
    }
    errno = saved;
}

extern "C" void on_closed_pipe(int /*signal*/) {}

// Catches `signal` with `handler`, unless it is ignored: SA_RESTART, so that a wait for a command
// goes on (a command that runs is let end); the waits that a signal must end poll the pipe.
void catch_signal(int signal, void (*handler)(int))
{
    struct sigaction before = {};
    if (sigaction(signal, nullptr, &before) != 0 || before.sa_handler == SIG_IGN)
        return;
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (const int blocked : stop_signals)
        sigaddset(&action.sa_mask, blocked);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

void make_wake_pipe()
{
    if (pipe(wake_pipe) != 0) {
        wake_pipe[0] = wake_pipe[1] = -1;
        return;
    }
    for (const int end : wake_pipe) {
        fcntl(end, F_SETFD, FD_CLOEXEC);
        fcntl(end, F_SETFL, O_NONBLOCK);
    }
}

// Polls the descriptors, and the pipe when there is one, until one is ready or `milliseconds`
// (-1: no end) have gone by.
void poll_with_pipe(pollfd (&waits)[2], int milliseconds)
{
    waits[1] = {wake_pipe[0], POLLIN, 0};
    while (poll(waits, 2, milliseconds) == -1 && errno == EINTR && stop_signal == 0) {
    }
}

} // namespace

void catch_stop_signals()
{
    make_wake_pipe();
    for (const int signal : stop_signals)
        catch_signal(signal, on_stop_signal);
    catch_signal(SIGPIPE, on_closed_pipe);
}

bool stop_requested()
{
    return stop_signal != 0;
}

void end_by_stop_signal()
{
    const int signal = stop_signal;
    if (signal == 0)
        return;
    std::fflush(stdout);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void sleep_unless_stopped(std::chrono::milliseconds duration)
{
    pollfd waits[2] = {{-1, 0, 0}, {}};
    poll_with_pipe(waits, static_cast<int>(duration.count()));
}

bool wait_for_input(std::FILE* file)
{
    pollfd waits[2] = {{fileno(file), POLLIN, 0}, {}};
    poll_with_pipe(waits, -1);
    return stop_signal == 0;
}

void set_last_words(std::string_view text)
{
    last_words = nullptr;
    last_words_size = text.size();
    last_words = text.empty() ? nullptr : text.data();
}
