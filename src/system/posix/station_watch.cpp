// What a station watches, on POSIX systems: Linux's mount table, which polls with its exceptional
// condition once it changed, and standard input.
#include "system/station_watch.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace
{

// The longest start of a line kept: enough to tell q from anything else.
constexpr std::size_t kept_of_line = 16;

// Reads the mount table to its end, which makes its change seen: the next poll waits for the next.
void read_to_end(int descriptor)
{
    char block[4096];
    lseek(descriptor, 0, SEEK_SET);
    while (read(descriptor, block, sizeof block) > 0) {
    }
}

} // namespace

station_watch::station_watch()
{
#ifdef __linux__
    mounts_ = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (mounts_ != -1)
        read_to_end(mounts_);
#endif
}

station_watch::~station_watch()
{
    if (mounts_ != -1)
        close(mounts_);
}

std::vector<ended_process> station_watch::wait(const std::vector<process>& running,
                                               std::chrono::milliseconds timeout)
{
    std::vector<int> watched;
    if (!input_ended_)
        watched.push_back(STDIN_FILENO);
    std::vector<int> mount_table;
    if (mounts_ != -1)
        mount_table.push_back(mounts_);
    std::vector<ended_process> ended =
        wait_for_processes_or(running, timeout, watched, mount_table);
    if (mounts_ != -1) {
        pollfd changed = {mounts_, POLLPRI, 0};
        if (poll(&changed, 1, 0) > 0 && (changed.revents & (POLLPRI | POLLERR)) != 0)
            read_to_end(mounts_);
    }
    return ended;
}

std::vector<std::string> station_watch::typed_lines()
{
    std::vector<std::string> lines;
    while (!input_ended_) {
        pollfd input = {STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, 0) <= 0 || input.revents == 0)
            break;
        char block[4096];
        const ssize_t got = read(STDIN_FILENO, block, sizeof block);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            break;
        if (got <= 0) {
            input_ended_ = true; // a last line without its line end is still a line
            if (!pending_.empty())
                lines.push_back(pending_);
            break;
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (block[i] != '\n') {
                if (pending_.size() < kept_of_line)
                    pending_ += block[i];
                continue;
            }
            if (!pending_.empty() && pending_.back() == '\r')
                pending_.pop_back();
            lines.push_back(pending_);
            pending_.clear();
        }
    }
    return lines;
}
