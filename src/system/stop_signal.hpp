// The signals that stop a run, and the waits they wake: SIGINT, SIGTERM and SIGHUP on POSIX
// systems; Ctrl-C, Ctrl-Break and the console closing on Windows (posix/, windows/stop_signal.cpp).
#pragma once

#include <chrono>
#include <cstdio>
#include <string_view>

// A second stop signal that comes sooner than this after the first is the first delivered twice.
inline constexpr std::chrono::milliseconds second_signal_delay{1000};

// Has one handler take the stop signals, but those that hexsend was started to ignore: the first
// sets the flag that the loops read, and wakes the waits below; a second ends hexsend at once,
// the screen given back first (set_last_words), unless it is a hang-up (SIGHUP, the console
// closing), which never does, or comes less than second_signal_delay after the first: those are
// ignored. A closed pipe never ends hexsend either: SIGPIPE is caught and does nothing, so that
// the write fails instead. The command lines start with every signal at its default action, but
// those hexsend was started to ignore.
void catch_stop_signals();

// True once a stop signal came.
bool stop_requested();

// Ends hexsend by the stop signal that came, as if it had not been caught (on Windows, with the
// console's status for Ctrl-C), standard output written first; returns at once when none came.
void end_by_stop_signal();

// Waits for `duration`, or until a stop signal comes.
void sleep_unless_stopped(std::chrono::milliseconds duration);

// Waits until the stream's descriptor can be read without blocking (something to read, its end, or
// an error); false when a stop signal came first.
bool wait_for_input(std::FILE* file);

// What a second signal writes to standard error before it ends hexsend: the text that gives the
// progress line's screen back, while the screen is set apart; "" for nothing. It must outlive its
// use.
void set_last_words(std::string_view text);
