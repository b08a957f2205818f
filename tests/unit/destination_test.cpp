// A destination: its staged copy's path for a table of prefixes, the looks at what is there (a
// leftover staged copy, the board's fail file), and the destinations a run refuses.
#include "destination.hpp"
#include "work_dir.hpp"

#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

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

file_kind staged_copy_at(std::string_view prefix)
{
    return staged_copy_kind(make_destination(prefix, ""));
}

TEST_F(staged_copy_probe, finds_a_staged_copy_and_only_that)
{
    std::filesystem::create_directory("drive");
    EXPECT_EQ(staged_copy_at("drive/"), file_kind::absent);
    write_file("drive/fic1.hex", ":00000001FF\n");
    EXPECT_EQ(staged_copy_at("drive/"), file_kind::regular);
    EXPECT_EQ(staged_copy_at("drive"), file_kind::absent);
    EXPECT_EQ(staged_copy_at("missing/"), file_kind::absent);
}

// What a board or a share can hold under the staged copy's or the fail file's name, but a file:
// each is told without waiting (a FIFO opened for reading would wait for a writer).
TEST_F(staged_copy_probe, tells_what_is_not_a_file_without_waiting)
{
    std::vector<std::string> drives = {"folder"};
    std::filesystem::create_directories("folder/fic1.hex");
#ifndef _WIN32
    drives.insert(drives.end(), {"fifo", "link"});
    std::filesystem::create_directories("fifo");
    std::filesystem::create_directories("link");
    ASSERT_EQ(mkfifo("fifo/fic1.hex", 0600), 0);
    std::filesystem::create_symlink(std::filesystem::absolute("fifo/fic1.hex"), "link/fic1.hex");
#endif
    for (const std::string& drive : drives) {
        EXPECT_EQ(staged_copy_at(drive + "/"), file_kind::other) << drive;
        std::string line = "untouched";
        EXPECT_EQ(board_failure(make_destination(drive + "/", "fic1.hex"), line), file_kind::other)
            << drive;
        EXPECT_EQ(line, "untouched") << drive;
    }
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
    const destination to = make_destination("board/", "FAIL.TXT");
    for (const auto& [text, line] : cases) {
        write_file("board/FAIL.TXT", text);
        std::string shown = "left over";
        EXPECT_EQ(board_failure(to, shown), file_kind::regular);
        EXPECT_EQ(shown, line);
    }
}

TEST_F(fail_file, is_looked_for_only_when_named)
{
    std::filesystem::create_directory("board");
    std::string line;
    EXPECT_EQ(board_failure(make_destination("board/", "FAIL.TXT"), line), file_kind::absent);
    write_file("board/FAIL.TXT", "refused\n");
    EXPECT_EQ(board_failure(make_destination("board/", ""), line), file_kind::absent);
    EXPECT_EQ(board_failure(make_destination("board/", "OTHER.TXT"), line), file_kind::absent);
    EXPECT_EQ(board_failure(make_destination("board/", "FAIL.TXT"), line), file_kind::regular);
}

} // namespace

namespace
{

using refused_destination = in_work_dir;

// The working folder, however it is named, whether or not a chunk file is there yet.
TEST_F(refused_destination, is_the_working_folder_by_any_name)
{
    const std::string here = std::filesystem::current_path().string() + native_separator;
    const std::string up = std::string("..") + native_separator +
                           std::filesystem::current_path().filename().string() + native_separator;
    std::filesystem::create_directory("dest");
    const std::string sep(1, native_separator);
    const std::vector<std::pair<std::string, bool>> cases = {
        {"." + sep, true},
        {"." + sep + "." + sep, true},
        {here, true},
        {up, true},
        {"dest" + sep + ".." + sep, true},
        {"dest" + sep, false},
        {".", true}, // named without its separator: the copy lands inside
        {"missing" + sep, false},
        {"missing" + sep + ".." + sep, true},
        {here + "dest" + sep, false},
        {here.substr(0, here.size() - 1), true},
        {"dest", false},
    };
    for (const bool chunk_file_there : {false, true}) {
        if (chunk_file_there)
            write_file("fic1.hex", "");
        for (const auto& [prefix, refused] : cases)
            EXPECT_EQ(is_working_folder(make_destination(prefix, "")), refused)
                << prefix << (chunk_file_there ? ", with a chunk file" : "");
    }
}

TEST_F(refused_destination, is_one_given_twice_by_any_name)
{
    std::filesystem::create_directories("media/x");
    std::filesystem::create_directories("media/y");
    const std::string sep(1, native_separator);
    const std::string x = "media" + sep + "x" + sep;
    const std::vector<std::pair<std::string, bool>> cases = {
        {x, true},
        {"media" + sep + "x" + sep + sep, true},
        {"." + sep + x, true},
        {"media" + sep + "y" + sep + ".." + sep + "x" + sep, true},
        {std::filesystem::absolute(x).string(), true},
        {"media" + sep + "y" + sep, false},
        {"media" + sep + "x", false}, // the staged copy is media/xfic1.hex
    };
    const destination first = make_destination(x, "");
    for (const auto& [prefix, same] : cases)
        EXPECT_EQ(same_place(first, make_destination(prefix, "")), same) << prefix;
}

} // namespace
