// The run of one batch over its world, as hexsend and the simulator both run it: the boards whose
// folder is not there told first, then the boards prepared and each chunk filled, drawn on the
// progress line and delivered, until the end record is through or no board is left.
#pragma once

#include "run/board_world.hpp"
#include "run/boards.hpp"
#include "system/exit_status.hpp"

#include <cstdint>
#include <string_view>

// Without --wait, a destination whose folder is not there (on Windows, a drive that is not ready
// too) would only fail its copy: it is told before anything runs, and ends the run, or in a gang
// (and in a batch after the first, `batch` counting from 1, whose board is not back yet) is out
// from the start while the others go on. The status of a run that ends there, or nothing.
early_end drop_boards_not_there(board_world& world, board_set& boards, std::uint64_t batch);

// Writes, sends and removes one chunk after the other until the end record is through or no board
// is left, the staged copies left by an earlier run cleared first; `chunk` is the chunk the run got
// to (0 before the first), `source` the source's name as given. The status of the run so far (see
// end_boards for its end).
exit_status send_chunks(board_world& world, board_set& boards, std::string_view source,
                        std::uint64_t& chunk);
