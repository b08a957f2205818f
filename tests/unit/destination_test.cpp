// The staged copy: its path for a table of prefixes, and the probe that looks for it.
#include "destination.hpp"
#include "work_dir.hpp"

#include <string>
#include <utility>
#include <vector>

namespace
{

TEST(staged_copy_path, puts_the_chunk_file_name_right_after_the_prefix)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"E:\\", "E:\\fic1.hex"},         {"E:", "E:fic1.hex"},
        {"D:\\load", "D:\\loadfic1.hex"}, {"/media/usb/", "/media/usb/fic1.hex"},
        {"my dev/", "my dev/fic1.hex"},
    };
    for (const auto& [prefix, path] : cases)
        EXPECT_EQ(staged_copy_path(prefix), path);
}

using staged_copy_probe = in_work_dir;

TEST_F(staged_copy_probe, finds_a_staged_copy_and_only_that)
{
    std::filesystem::create_directory("drive");
    EXPECT_FALSE(staged_copy_exists("drive/"));
    write_file("drive/fic1.hex", ":00000001FF\n");
    EXPECT_TRUE(staged_copy_exists("drive/"));
    EXPECT_FALSE(staged_copy_exists("drive"));
    EXPECT_FALSE(staged_copy_exists("missing/"));
}

} // namespace

namespace
{

using folder_prefix = in_work_dir;

TEST_F(folder_prefix, is_told_apart_when_it_lacks_its_separator)
{
    std::filesystem::create_directory("load");
    write_file("file", "");
    EXPECT_TRUE(names_folder_without_separator("load"));
    EXPECT_FALSE(names_folder_without_separator("load/"));
    EXPECT_FALSE(names_folder_without_separator("file"));
    EXPECT_FALSE(names_folder_without_separator("missing"));
    EXPECT_EQ(copy_inside_folder("load"), std::string("load") + native_separator + "fic1.hex");
}

} // namespace

namespace
{

using fail_file = in_work_dir;

TEST_F(fail_file, gives_its_first_line_shown_safely)
{
    const std::string x200(200, 'x');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"FAIL: bad record\r\nsecond line\n", "FAIL: bad record"},
        {"no line end", "no line end"},
        {"a\tb\x1b[31m\x7f\n", "a?b?[31m?"},
        {"\r\r\n", "?"},
        {"", ""},
        {x200 + "\r\n", x200},
        {x200 + "yz\n", x200},
        {std::string("nul\0byte\n", 9), "nul?byte"},
    };
    std::filesystem::create_directory("board");
    const destination to{"board/", false, "FAIL.TXT"};
    for (const auto& [text, line] : cases) {
        write_file("board/FAIL.TXT", text);
        std::string shown = "left over";
        EXPECT_TRUE(board_failure(to, shown));
        EXPECT_EQ(shown, line);
    }
}

TEST_F(fail_file, is_looked_for_only_when_named)
{
    std::filesystem::create_directory("board");
    std::string line;
    EXPECT_FALSE(board_failure({"board/", false, "FAIL.TXT"}, line));
    write_file("board/FAIL.TXT", "refused\n");
    EXPECT_FALSE(board_failure({"board/", false, ""}, line));
    EXPECT_FALSE(board_failure({"board/", false, "OTHER.TXT"}, line));
    EXPECT_TRUE(board_failure({"board/", false, "FAIL.TXT"}, line));
}

} // namespace
