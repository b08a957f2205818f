// A station's session: the source opened, checked and cut into its chunks once, then every board
// programmed as it is plugged into one of the sockets, until the operator says q.
#pragma once

#include "cli/options.hpp"
#include "system/exit_status.hpp"

// Runs the station that --station asks for: its status (see run_station).
exit_status run_station_session(const run_options& options);
