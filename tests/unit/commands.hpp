// Command lines run as a step runs them, for the tests: started all at once through the system's
// processes, and waited for until every one has ended.
#pragma once

#include "system/processes.hpp"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

// How each of the lines ended, in the same order.
inline std::vector<command_status> run_commands(const std::vector<std::string>& lines)
{
    std::vector<process> running;
    running.reserve(lines.size());
    std::ranges::transform(lines, std::back_inserter(running), start_process);
    std::vector<std::size_t> places(lines.size());
    std::iota(places.begin(), places.end(), std::size_t{0});
    std::vector<command_status> statuses(lines.size(), command_status::failure);
    while (!running.empty()) {
        const std::vector<ended_process> ended =
            wait_for_processes(running, std::chrono::milliseconds(-1));
        // (From the last, so that each place still holds when it is erased.)
        for (std::size_t k = ended.size(); k-- > 0;) {
            const ended_process& each = ended[k];
            statuses[places[each.index]] = each.status;
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(each.index));
            places.erase(places.begin() + static_cast<std::ptrdiff_t>(each.index));
        }
    }
    return statuses;
}
