// What must hold in every simulated run, checked against what the simulated boards took: the
// rows, the summary and the status; where the copies went; what is left at the boards; the
// transcript's forms. Each failure is added to the world's findings.
#pragma once

#include "plan.hpp"
#include "run/boards.hpp"
#include "run/log_row.hpp"
#include "sim_world.hpp"

#include <vector>

// The batch `batch` (from 0) that ran through the loop, once it ended: its boards as the loop left
// them, and the log's rows made of them.
void check_batch(const run_plan& plan, std::size_t batch, sim_world& world, const board_set& set,
                 const std::vector<log_row>& rows);

// Every line of the transcript of the batch is one of the README's forms of the messages.
void check_transcript(const run_plan& plan, sim_world& world);

// The run's status: 0 exactly when every board of every batch is ok, with no stop.
void check_status(sim_world& world, int status, bool every_board_ok);
