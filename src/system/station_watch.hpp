// What a station watches beside its boards' commands: the mounts, whose change may be a board
// that arrived, and the operator's lines on standard input, read without waiting.
#pragma once

#include "system/processes.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

struct typed_input;

class station_watch
{
  public:
    // Opens what tells the mounts' changes, where the system has it (Linux: the mount table).
    station_watch();
    station_watch(const station_watch&) = delete;
    station_watch& operator=(const station_watch&) = delete;
    station_watch(station_watch&&) = delete;
    station_watch& operator=(station_watch&&) = delete;
    ~station_watch();

    // Waits as wait_for_processes_or does, also only until the mounts change or standard input
    // can be read (until it ended).
    [[nodiscard]] std::vector<ended_process> wait(const std::vector<process>& running,
                                                  std::chrono::milliseconds timeout) const;

    // The whole lines standard input holds now, read without waiting, each without its line end
    // and cut to its first characters; none once it ended (it is not read after that).
    std::vector<std::string> typed_lines();

  private:
    // Takes the bytes read into the line not yet ended, and each line they end into `lines`.
    void take(const char* bytes, std::size_t size, std::vector<std::string>& lines);

    // Standard input ended: the line not yet ended, if any, is its last.
    void end_input(std::vector<std::string>& lines);

    int mounts_ = -1;
    bool input_ended_ = false;
    std::string pending_;                // the start of a line not yet ended
    std::shared_ptr<typed_input> typed_; // Windows: what a thread of its own read
};
