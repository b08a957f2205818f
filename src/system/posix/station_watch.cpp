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

// Reads the mount table to its end.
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
                                               std::chrono::milliseconds timeout) const
{
    std::vector<int> watched;
    if (!input_ended_)
        watched.push_back(STDIN_FILENO);
    std::vector<int> mount_table;
    if (mounts_ != -1)
        mount_table.push_back(mounts_);
    // (The poll that sees the table's change is what makes it seen: the next waits for the next.)
    return wait_for_processes_or(running, timeout, watched, mount_table);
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
            end_input(lines);
            break;
        }
        take(block, static_cast<std::size_t>(got), lines);
    }
    return lines;
}
