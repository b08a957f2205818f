// The run of one batch: its chunks one after the other through the board loop, every read and
// write of them the world's.
#include "run/run_loop.hpp"

#include <string>

early_end drop_boards_not_there(board_world& world, board_set& boards, std::uint64_t batch)
{
    if (boards.wait_seconds > 0)
        return std::nullopt;
    const bool goes_on = boards.gang || batch > 1;
    for (destination& board : boards.boards) {
        if (world.look_at_folder(board.folder).state == folder_state::there)
            continue;
        world.tell({event_kind::not_found, board.prefix, {}, 0, 0});
        if (!goes_on)
            return exit_status::failed;
        leave_run(board, 0);
    }
    return std::nullopt;
}

exit_status send_chunks(board_world& world, board_set& boards, std::string_view source,
                        std::uint64_t& chunk)
{
    chunk = 0;
    if (!prepare_boards(world, boards))
        return exit_status::failed;
    if (!world.before_first_chunk(boards)) {
        if (world.stop_requested())
            stop_boards(world, boards, 0);
        else
            give_up_boards(boards, 0);
        return exit_status::failed;
    }
    for (chunk = 1;; ++chunk) {
        const filled_chunk filled = world.fill_chunk(chunk);
        if (world.stop_requested()) { // a source that stalls is read until a signal comes
            stop_boards(world, boards, chunk);
            return exit_status::failed;
        }
        // What was read of it since it was opened may not be what the chunk holds.
        if (filled.source_changed) {
            world.tell({event_kind::source_changed, {}, {}, 0, 0});
            return exit_status::failed;
        }
        if (filled.result == chunk_result::write_failed) {
            world.tell({event_kind::chunk_unwritten, {}, {}, 0, 0});
            return exit_status::failed;
        }
        world.show_progress(chunk, filled.position, boards.gang ? boards_in_run(boards) : 0,
                            filled.result != chunk_result::record_limit);
        const std::string refusal = world.refusal_of_chunk(filled.result);
        if (!refusal.empty()) {
            world.tell({event_kind::image_refused, {}, refusal, 0, 0});
            return chunk == 1 ? exit_status::refused : exit_status::failed;
        }
        if (!deliver_chunk(world, boards, chunk))
            return exit_status::failed;
        if (filled.result == chunk_result::end_record)
            return exit_status::sent;
        if (filled.result == chunk_result::source_exhausted) {
            world.tell({event_kind::no_end_record, {}, std::string(source), 0, 0});
            return exit_status::failed;
        }
    }
}
