// The station runs of board_sim: each drawn run's station run over the simulated station world,
// then what must hold of the whole run checked (doc/testing.md, "The simulated station").
#pragma once

#include "station_plan.hpp"

#include <string>
#include <vector>

// Runs the station of the drawn run and checks it: its findings (none when it passed).
std::vector<std::string> simulate_station(const station_run_plan& plan, bool trace);
