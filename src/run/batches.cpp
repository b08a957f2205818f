// The batches of a session, one after the other.
#include "run/batches.hpp"

exit_status run_batches(batch_line& line, bool batches, bool& begun)
{
    exit_status status = exit_status::sent;
    begun = true;
    bool go_on = true;
    for (std::uint64_t batch = 1; go_on; ++batch) {
        board_set boards;
        const early_end unmade = line.boards_of(batch, boards);
        if (unmade && batch == 1) {
            begun = false; // nothing was opened yet
            return *unmade;
        }
        go_on = false;
        const exit_status ran = unmade ? *unmade : line.run(boards, batch, go_on);
        if (ran != exit_status::sent)
            status = ran;
        go_on = go_on && batches && line.next_wanted();
    }
    return status;
}
