// The board loop's following of a board found by its label, over a scripted world: a drive that
// comes at a new mount point is taken for the one awaited board not back only when no other board
// of the run is away.
#include "run/boards.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace
{

using std::chrono::milliseconds;
using clock_type = board_world::clock;

// A gang of two boards found by the label DFU, at /m/DFU/ and /m/DFU1/, each going away after its
// file (its folder left bare), the first one's copy ending at 10 ms and the second's at 500 ms;
// from `elsewhere_at` on, the first board is a drive at /m/DFU2/ holding its ready file. With
// `other_drive`, a drive of the label that is no board of the run is at /m/DFU9/ all along.
class label_world final : public board_world
{
  public:
    explicit label_world(milliseconds elsewhere_at, bool other_drive = false)
        : elsewhere_at_(elsewhere_at), other_drive_(other_drive)
    {
    }

    filled_chunk fill_chunk(std::uint64_t /*chunk*/) override { return {}; }
    std::string refusal_of_chunk(chunk_result /*result*/) override { return {}; }
    void show_progress(std::uint64_t /*chunk*/, std::uint64_t /*position*/,
                       std::uint64_t /*boards*/, bool /*last*/) override
    {
    }
    command_id start_copy(const destination& board, std::uint64_t /*chunk*/) override
    {
        return start(now_ + (board.prefix == "/m/DFU/" ? milliseconds(10) : milliseconds(500)));
    }
    command_id start_remove(const destination& /*board*/, const std::string& /*path*/) override
    {
        return start(now_);
    }
    std::vector<ended_command> wait_for_commands(clock_type::time_point until) override
    {
        if (running_.empty()) {
            now_ = std::max(now_, until);
            return {};
        }
        const auto soonest = std::ranges::min_element(running_, {}, &running::ends);
        now_ = std::max(now_, std::min(soonest->ends, until));
        std::vector<ended_command> ended;
        for (const running& r : running_) {
            if (r.ends <= now_)
                ended.push_back({r.id, command_status::success});
        }
        std::erase_if(running_, [this](const running& r) { return r.ends <= now_; });
        return ended;
    }
    folder_look look_at_folder(const std::string& folder) override
    {
        const milliseconds at = since_start();
        if (folder == "/m/DFU2/")
            return at >= elsewhere_at_ ? mounted(30) : folder_look{};
        if (folder == "/m/DFU9/")
            return other_drive_ ? mounted(40) : folder_look{};
        if (folder == "/m/DFU/")
            return at < milliseconds(20) ? mounted(10) : bare;
        if (folder == "/m/DFU1/")
            return at < milliseconds(510) ? mounted(20) : bare;
        return bare;
    }
    folder_look look_at_nearest_parent(const std::string& /*folder*/) override { return bare; }
    file_probe probe_file(const std::string& path) override
    {
        if (path == "/m/DFU2/FIC1.RDY" && since_start() >= elsewhere_at_)
            return {file_kind::regular, ""};
        return {};
    }
    folder_identity identify_folder(const std::string& /*folder*/) override { return {}; }
    bool is_missing(const std::string& /*path*/) override { return true; }
    std::string first_record_of_chunk(const destination& /*board*/) override { return {}; }
    std::vector<destination> labelled_boards(std::string_view /*label*/,
                                             const board_files& files) override
    {
        std::vector<destination> found;
        if (since_start() >= elsewhere_at_)
            found.push_back(destination_at("/m/DFU2/", prefix_names::folder_files, files));
        if (other_drive_)
            found.push_back(destination_at("/m/DFU9/", prefix_names::folder_files, files));
        return found;
    }
    clock_type::time_point now() override { return now_; }
    bool stop_requested() override { return false; }
    void tell(const board_event& event) override
    {
        if (event.kind != event_kind::waiting)
            told.push_back(event);
    }

    std::vector<board_event> told;

  private:
    struct running {
        command_id id = 0;
        clock_type::time_point ends;
    };

    static folder_look mounted(std::uint64_t device)
    {
        return {folder_state::there, device, true, false, 0};
    }
    static constexpr folder_look bare{folder_state::there, 1, false, false, 0};

    command_id start(clock_type::time_point ends)
    {
        running_.push_back({next_id_, ends});
        return next_id_++;
    }
    [[nodiscard]] milliseconds since_start() const
    {
        return std::chrono::duration_cast<milliseconds>(now_ - start_);
    }

    milliseconds elsewhere_at_;
    bool other_drive_;
    clock_type::time_point start_ = clock_type::time_point(std::chrono::hours(1));
    clock_type::time_point now_ = start_;
    std::vector<running> running_;
    command_id next_id_ = 1;
};

// The gang's first chunk over the world; the events it told.
std::vector<board_event> deliver_first_chunk(label_world& world, bool& goes_on)
{
    board_set set;
    set.gang = true;
    set.wait_seconds = 1;
    set.label = "DFU";
    set.files.ready_file = "FIC1.RDY";
    for (const char* prefix : {"/m/DFU/", "/m/DFU1/"}) {
        set.boards.push_back(destination_at(prefix, prefix_names::folder_files, set.files));
        hold_folder(world, set.boards.back());
    }
    goes_on = deliver_chunk(world, set, 1);
    return world.told;
}

bool told_of(const std::vector<board_event>& told, event_kind kind, const std::string& prefix)
{
    return std::ranges::any_of(
        told, [&](const board_event& e) { return e.kind == kind && e.prefix == prefix; });
}

} // namespace

TEST(follow_board_elsewhere, follows_the_one_board_away_to_the_one_new_drive)
{
    // The first board back at /m/DFU2/ while the second is still copying: it alone is away.
    label_world world(milliseconds(300));
    bool goes_on = false;
    const std::vector<board_event> told = deliver_first_chunk(world, goes_on);
    EXPECT_TRUE(told_of(told, event_kind::followed, "/m/DFU/"));
    EXPECT_FALSE(told_of(told, event_kind::no_answer, "/m/DFU/"));
}

TEST(follow_board_elsewhere, never_takes_a_drive_that_a_board_no_longer_awaited_may_be)
{
    // The first board times out at 1.01 s and comes back at /m/DFU2/ at 1.2 s, while the second,
    // whose copy ended at 0.5 s, is awaited and not back: the drive may be either board.
    label_world world(milliseconds(1200));
    bool goes_on = true;
    const std::vector<board_event> told = deliver_first_chunk(world, goes_on);
    EXPECT_FALSE(std::ranges::any_of(
        told, [](const board_event& e) { return e.kind == event_kind::followed; }));
    EXPECT_TRUE(told_of(told, event_kind::no_answer, "/m/DFU/"));
    EXPECT_TRUE(told_of(told, event_kind::no_answer, "/m/DFU1/"));
    EXPECT_FALSE(goes_on);
}

TEST(follow_board_elsewhere, never_takes_a_drive_that_was_there_with_every_board)
{
    // A drive of the label that is no board of the run is there as the chunk is sent: the first
    // board, which never comes back, is not taken for it, and the one drive it does come back as
    // is followed, the other one known.
    for (const bool back : {false, true}) {
        label_world world(back ? milliseconds(300) : milliseconds(60000), true);
        bool goes_on = false;
        const std::vector<board_event> told = deliver_first_chunk(world, goes_on);
        EXPECT_EQ(told_of(told, event_kind::followed, "/m/DFU/"), back);
        EXPECT_FALSE(std::ranges::any_of(told, [](const board_event& e) {
            return e.kind == event_kind::followed && e.text == "/m/DFU9/";
        }));
        EXPECT_EQ(told_of(told, event_kind::no_answer, "/m/DFU/"), !back);
    }
}
