// The board loop over a small world of its own: boards that go away once they have a file and come
// back (as a DAPLink drive does), each with its disk's serial number, which may be another's when
// the board is swapped while it is away.
#include "run/boards.hpp"
#include "run/run_rows.hpp"
#include "run/transcript.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{

// A board at its folder: its disk, and what it does once it has a file.
struct fake_board {
    std::string folder;
    std::string serial;
    std::uint64_t device = 0x800;
    std::uint64_t disk_sequence = 1;
    bool there = true;
    // After chunk `swapped_after`, the board that comes back is another, of serial `swapped_to`.
    std::uint64_t swapped_after = 0;
    std::string swapped_to;
};

class fake_world final : public board_world
{
  public:
    explicit fake_world(std::vector<fake_board> boards) : boards_(std::move(boards)) {}

    // The chunks each folder was sent, in order, and the events told.
    std::map<std::string, std::vector<std::uint64_t>> sent;
    std::vector<board_event> told;
    unsigned disk_looks = 0;

    filled_chunk fill_chunk(std::uint64_t /*chunk*/) override { return {}; }
    std::string refusal_of_chunk(chunk_result /*result*/) override { return ""; }
    void show_progress(std::uint64_t /*chunk*/, std::uint64_t /*position*/,
                       std::uint64_t /*boards*/, bool /*last*/) override
    {
    }

    // The copy ends at once; the board takes the file and goes away, to come back at the next look
    // (as another board, when it is swapped after this chunk).
    command_id start_copy(const destination& to, std::uint64_t chunk) override
    {
        fake_board& board = board_of(to.folder);
        sent[board.folder].push_back(chunk);
        board.there = false;
        if (board.swapped_after == chunk)
            board.serial = board.swapped_to;
        ended_.push_back({next_id_, command_status::success});
        return next_id_++;
    }
    command_id start_remove(const destination& /*to*/, const std::string& path) override
    {
        files_.erase(path);
        ended_.push_back({next_id_, command_status::success});
        return next_id_++;
    }
    std::vector<ended_command> wait_for_commands(clock::time_point until) override
    {
        if (ended_.empty() && until != clock::time_point::max())
            now_ = std::max(now_, until);
        return std::exchange(ended_, {});
    }
    // A board away is back at the next look, on a disk attached anew.
    folder_look look_at_folder(const std::string& folder) override
    {
        fake_board& board = board_of(folder);
        if (!board.there) {
            board.there = true;
            ++board.disk_sequence;
            return {};
        }
        return {folder_state::there, board.device, true, true, board.disk_sequence};
    }
    folder_look look_at_nearest_parent(const std::string& /*folder*/) override
    {
        return {folder_state::there, 1, false, false, 0};
    }
    file_probe probe_file(const std::string& path) override
    {
        return {files_.contains(path) ? file_kind::regular : file_kind::absent, ""};
    }
    folder_identity identify_folder(const std::string& folder) override
    {
        return {true, folder, 1};
    }
    disk_identity identify_disk(const std::string& folder) override
    {
        ++disk_looks;
        return {board_of(folder).serial, "1-1"};
    }
    bool is_missing(const std::string& path) override { return !files_.contains(path); }
    std::string first_record_of_chunk(const destination& /*board*/) override { return ""; }
    std::vector<destination> labelled_boards(std::string_view /*label*/,
                                             const board_files& /*files*/) override
    {
        return {};
    }
    clock::time_point now() override { return now_; }
    bool stop_requested() override { return false; }
    void tell(const board_event& event) override
    {
        if (event.kind != event_kind::waiting)
            told.push_back(event);
    }

  private:
    // The board whose folder is named, with its separator or without.
    fake_board& board_of(std::string folder)
    {
        if (folder.ends_with('/'))
            folder.pop_back();
        const auto found = std::ranges::find(boards_, folder, &fake_board::folder);
        EXPECT_NE(found, boards_.end()) << folder;
        return found == boards_.end() ? boards_.front() : *found;
    }

    std::vector<fake_board> boards_;
    std::vector<ended_command> ended_;
    std::set<std::string> files_;
    command_id next_id_ = 1;
    clock::time_point now_;
};

// The run of `chunks` chunks over the boards, with --wait: each board's chunk it failed at, as its
// log row has it (0: it got them all, its row ok; otherwise its row echec).
std::vector<std::uint64_t> run(fake_world& world, const std::vector<fake_board>& boards,
                               std::uint64_t chunks)
{
    board_set set;
    set.gang = boards.size() > 1;
    set.wait_seconds = 5;
    for (const fake_board& board : boards)
        set.boards.push_back(
            destination_at(board.folder + "/", prefix_names::folder_files, set.files));
    bool going = prepare_boards(world, set);
    std::uint64_t chunk = 1;
    for (; going && chunk <= chunks; ++chunk)
        going = deliver_chunk(world, set, chunk);
    end_boards(world, set, std::min(chunk, chunks), going);
    std::vector<std::uint64_t> failed;
    for (const log_row& row : rows_of_run(set, {1, chunks, 0, "prog.hex", "", ""})) {
        EXPECT_NE(row.result, board_result::interrupted) << row.destination;
        failed.push_back(row.result == board_result::ok ? 0 : row.failed_chunk);
    }
    return failed;
}

std::vector<std::string> replacements(const fake_world& world, bool gang)
{
    std::vector<std::string> lines;
    for (const board_event& event : world.told) {
        if (event.kind == event_kind::replaced)
            lines.push_back(transcript_lines(event, gang));
    }
    return lines;
}

struct swap_case {
    const char* what;
    std::vector<fake_board> boards;
    std::vector<std::uint64_t> failed;           // each board's failed chunk (0: none)
    std::vector<std::vector<std::uint64_t>> got; // the chunks each board's folder was sent
    std::vector<std::string> lines;              // the replacements told
};

// The run of three chunks of the case, as the case says it goes.
void expect_swap(const swap_case& each)
{
    fake_world world(each.boards);
    EXPECT_EQ(run(world, each.boards, 3), each.failed) << each.what;
    for (std::size_t i = 0; i < each.boards.size(); ++i)
        EXPECT_EQ(world.sent[each.boards[i].folder], each.got[i]) << each.what;
    EXPECT_EQ(replacements(world, each.boards.size() > 1), each.lines) << each.what;
    // The disk is looked at when the board is first held and once each time it is back, not at
    // every look while its answer is awaited.
    EXPECT_LE(world.disk_looks, each.boards.size() * 4) << each.what;
}

// A board back with another known serial number during its image fails at that chunk and gets
// nothing more; with either serial number unknown, or one that two boards of the run share, or
// that of another board of the run, nothing tells the boards apart, and the run goes on as before.
TEST(board_swap, fails_the_board_back_with_another_known_serial_number)
{
    const std::vector<swap_case> cases = {
        {"one board swapped after chunk 1 of 3",
         {{"a", "AAA1", 0x800, 1, true, 1, "BBB2"}},
         {1},
         {{1}},
         {"Carte remplacee en a/ : AAA1 puis BBB2\n"}},
        {"one board swapped after chunk 2 of 3",
         {{"a", "AAA1", 0x800, 1, true, 2, "BBB2"}},
         {2},
         {{1, 2}},
         {"Carte remplacee en a/ : AAA1 puis BBB2\n"}},
        {"the same serial number back",
         {{"a", "AAA1", 0x800, 1, true, 1, "AAA1"}},
         {0},
         {{1, 2, 3}},
         {}},
        {"no serial number known at first",
         {{"a", "", 0x800, 1, true, 1, "BBB2"}},
         {0},
         {{1, 2, 3}},
         {}},
        {"no serial number known back",
         {{"a", "AAA1", 0x800, 1, true, 1, ""}},
         {0},
         {{1, 2, 3}},
         {}},
        {"a gang: the other board goes on",
         {{"a", "AAA1", 0x800, 1, true, 0, ""}, {"b", "CCC3", 0x810, 1, true, 1, "BBB2"}},
         {0, 1},
         {{1, 2, 3}, {1}},
         {"Carte remplacee en b/ : CCC3 puis BBB2\n"}},
        {"a gang whose boards share a serial number",
         {{"a", "SAME", 0x800, 1, true, 0, ""}, {"b", "SAME", 0x810, 1, true, 1, "BBB2"}},
         {0, 0},
         {{1, 2, 3}, {1, 2, 3}},
         {}},
        {"back with the serial number of another board of the run",
         {{"a", "AAA1", 0x800, 1, true, 0, ""}, {"b", "CCC3", 0x810, 1, true, 1, "AAA1"}},
         {0, 0},
         {{1, 2, 3}, {1, 2, 3}},
         {}},
    };
    for (const swap_case& each : cases)
        expect_swap(each);
}

TEST(board_swap, is_told_with_both_serial_numbers_shown_safely)
{
    const board_event replaced = {event_kind::replaced, "/media/me/DFU/", "A\tB\n\x1b", 0, 0};
    EXPECT_EQ(transcript_lines(replaced, false),
              "Carte remplacee en /media/me/DFU/ : A?B puis ?\n");
    EXPECT_EQ(transcript_lines(replaced, true), "Carte remplacee en /media/me/DFU/ : A?B puis ?\n");
}

} // namespace
