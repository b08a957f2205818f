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
