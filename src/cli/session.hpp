// A session: one run, or with --batch one batch of boards after the other, each the source sent
// to its boards, counted and logged, until the user says q.
#pragma once

#include "cli/options.hpp"
#include "system/exit_status.hpp"

// Runs the batches (just one without --batch) and ends the session: the total of a session of
// batches, and the empty line once every board of every batch has the whole image. The status of
// the session.
exit_status transfer(const run_options& options);
