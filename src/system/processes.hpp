// The command lines' processes: each started through the interpreter at once, and reaped as it
// ends (posix/system.cpp: posix_spawn and pidfds; windows/system.cpp: CreateProcessW).
#pragma once

#include "system/world_values.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A command line's process, as start_process made it: on POSIX systems its process id and, on
// Linux, a pidfd that polls readable once the process has ended; on Windows its process handle.
// `id` -1: none could be started.
struct process {
    std::intptr_t id = -1;
    std::intptr_t waitable = -1;
};

// Starts the command line in an interpreter of its own, once standard output is written (/bin/sh
// -c LINE on POSIX systems, cmd.exe /d /c LINE on Windows), and goes on at once. It starts with
// no signal blocked and every signal at its default action, but those hexsend was started to
// ignore. On POSIX systems, a line started once a stop signal came (one of the orderly stop's)
// starts with SIGHUP (and SIGTTOU) ignored, in a process group of its own: a terminal that
// closes, whose hang-up reaches its foreground process group, does not end it.
process start_process(const std::string& line);

// One of the processes that ended: its place among those waited for, and how it ended.
struct ended_process {
    std::size_t index = 0;
    command_status status = command_status::failure;
};

// Waits until one of `running` (at least one) has ended, or `timeout` has gone by (negative: no
// bound). Reaps every one that has ended, and tells them. One that could not be started has ended
// at once, failed.
std::vector<ended_process> wait_for_processes(const std::vector<process>& running,
                                              std::chrono::milliseconds timeout);

// Waits as wait_for_processes does, but also only until one of the descriptors `watched` (on POSIX
// systems; none elsewhere, where the wait lasts 250 ms at the most) polls readable, or one of
// `changed` with its exceptional condition (a mount table that changed, which always polls
// readable). `running` may be empty: the wait is then for the timeout, one of those, or a stop
// signal.
std::vector<ended_process> wait_for_processes_or(const std::vector<process>& running,
                                                 std::chrono::milliseconds timeout,
                                                 const std::vector<int>& watched,
                                                 const std::vector<int>& changed = {});
