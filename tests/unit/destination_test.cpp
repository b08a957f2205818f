// A destination: its staged copy's path for a table of prefixes, the looks at what is there (a
// leftover staged copy, the board's fail file), and the destinations a run refuses.
#include "cli/targets.hpp"
#include "run/destination.hpp"
#include "system/files.hpp"
#include "system/shell.hpp"
#include "work_dir.hpp"
#include "world/system_world.hpp"

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace
{

// The looks of the system itself, as the board loop gets them.
board_world& the_system()
{
    static system_world world(false, false);
    return world;
}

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
    return file_kind_at(the_system(), make_destination(prefix).staged_copy);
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

// The staged copy's path in `drive` is not a file, and so is the fail file's of that name.
void expect_not_a_file(const std::string& drive)
{
    EXPECT_EQ(staged_copy_at(drive + "/"), file_kind::other) << drive;
    const board_report report =
        board_failure(the_system(), make_destination(drive + "/", {{"fic1.hex"}, ""}));
    EXPECT_EQ(report.kind, file_kind::other) << drive;
    EXPECT_EQ(report.path, drive + "/fic1.hex");
    EXPECT_EQ(report.line, "") << drive;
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
    for (const std::string& drive : drives)
        expect_not_a_file(drive);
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
    const destination to = make_destination("board/", {{"FAIL.TXT"}, ""});
    for (const auto& [text, line] : cases) {
        write_file("board/FAIL.TXT", text);
        const board_report report = board_failure(the_system(), to);
        EXPECT_EQ(report.kind, file_kind::regular);
        EXPECT_EQ(report.line, line);
    }
}

TEST_F(fail_file, is_looked_for_only_when_named)
{
    std::filesystem::create_directory("board");
    EXPECT_EQ(board_failure(the_system(), make_destination("board/", {{"FAIL.TXT"}, ""})).kind,
              file_kind::absent);
    write_file("board/FAIL.TXT", "refused\n");
    EXPECT_EQ(board_failure(the_system(), make_destination("board/")).kind, file_kind::absent);
    EXPECT_EQ(board_failure(the_system(), make_destination("board/", {{"OTHER.TXT"}, ""})).kind,
              file_kind::absent);
    EXPECT_EQ(board_failure(the_system(), make_destination("board/", {{"FAIL.TXT"}, ""})).kind,
              file_kind::regular);
}

// Of several fail files, the first that is there tells; one that is the chunk renamed (its first
// line the chunk's first record, whatever its line ends) is named rather than quoted.
TEST_F(fail_file, names_the_chunk_file_renamed)
{
    std::filesystem::create_directory("board");
    write_file("fic1.hex", ":020000040800F2\n:10000000000102030405060708090A0B0C0D0E0F78\n");
    const destination to = make_destination("board/", {{"FIC1.ERR", "FIC1.NOT", "FAIL.TXT"}, ""});
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"FIC1.NOT", ":020000040800F2\n:10000000000102030405060708090A0B0C0D0E0F78\n", "FIC1.NOT"},
        {"FIC1.ERR", ":020000040800F2\r\n", "FIC1.ERR"},
        {"FAIL.TXT", "bad checksum\n", "bad checksum"},
        {"FIC1.NOT", ":020000040800F3\n", ":020000040800F3"},
        {"FIC1.ERR", ":020000040800F2 and more\n", ":020000040800F2 and more"},
        {"FIC1.ERR", "\n", ""},
    };
    for (const auto& [name, text, line] : cases) {
        for (const char* other : {"board/FIC1.ERR", "board/FIC1.NOT", "board/FAIL.TXT"})
            std::filesystem::remove(other);
        write_file("board/" + name, text);
        const board_report report = board_failure(the_system(), to);
        EXPECT_EQ(report.kind, file_kind::regular) << name;
        EXPECT_EQ(report.path, "board/" + name);
        EXPECT_EQ(report.line, line) << name << ": " << text;
    }
    write_file("board/FIC1.NOT", "second\n");
    EXPECT_EQ(board_failure(the_system(), to).line, "") << "FIC1.ERR comes first";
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
            EXPECT_EQ(is_working_folder(make_destination(prefix)), refused)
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
    const destination first = make_destination(x);
    for (const auto& [prefix, same] : cases)
        EXPECT_EQ(same_place(first, make_destination(prefix)), same) << prefix;
}

// Names beyond ASCII, there or not: one destination whatever their case on Windows, whose file
// systems ignore it (as CompareStringOrdinal folds it), and two on POSIX systems, byte for byte.
TEST_F(refused_destination, folds_case_as_the_file_system_does)
{
    std::filesystem::create_directory(file_system_path("Ω"));
    std::filesystem::create_directory(file_system_path("Дата"));
    const std::string sep(1, native_separator);
    const bool folded = native_shell == shell_kind::windows;
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"Ω", "ω", folded}, {"Дата", "ДАТА", folded}, {"Ψ", "ψ", folded}, {"Łódź", "łÓDŹ", folded},
        {"Ω", "O", false},  {"Дата", "Дата", true},   {"é", "e", false},  {"ß", "SS", false},
    };
    for (const auto& [a, b, same] : cases)
        EXPECT_EQ(same_place(make_destination(a + sep), make_destination(b + sep)), same)
            << a << " and " << b;
}

// A prefix that can't be UTF-8 (a lone surrogate on Windows' command line) is refused as it is,
// never changed to fit; on POSIX systems a name is any bytes.
TEST(destination_allowed, refuses_on_windows_what_is_no_utf8)
{
    const bool windows = native_shell == shell_kind::windows;
    for (const std::string prefix : {"X:\\\xed\xa0\x80\\", "X:\\\xff\\", "\xc3"})
        EXPECT_EQ(destination_allowed(prefix), !windows) << prefix;
    for (const std::string prefix : {"X:\\Ω\\", "X:\\Дата\\", "X:\\🔌\\"})
        EXPECT_TRUE(destination_allowed(prefix)) << prefix;
}

} // namespace

namespace
{

// A board's folder, with the looks of a board that answers from it.
class board_folder : public in_work_dir
{
  protected:
    // After a copy, a board answers by the staged copy's going once it was seen away and back, or
    // by a ready file, or by a fail file.
    static void expect_answers_while_there(bool with_ready_file)
    {
        std::filesystem::create_directory("drive");
        destination to =
            make_destination("drive/", {{"FAIL.TXT"}, with_ready_file ? "FIC1.RDY" : ""});
        hold_folder(the_system(), to);
        ASSERT_EQ(to.standing.held.state, folder_state::there);
        expect_copy_gone_once_away_and_back(to, with_ready_file);
        board_report report;
        write_file("drive/FIC1.RDY", "");
        EXPECT_EQ(look_for_answer(the_system(), to, report), board_answer::took);
        write_file("drive/FAIL.TXT", "refused\n");
        EXPECT_EQ(look_for_answer(the_system(), to, report), board_answer::refused);
        EXPECT_EQ(report.line, "refused");
        expect_nothing_once_gone(to);
    }

    // The staged copy's going is an answer (without a ready file) only once the board was seen
    // away and back.
    static void expect_copy_gone_once_away_and_back(destination& to, bool with_ready_file)
    {
        write_file("drive/fic1.hex", ":00000001FF\n");
        board_report report;
        EXPECT_EQ(look_for_answer(the_system(), to, report), board_answer::none);
        std::filesystem::remove("drive/fic1.hex");
        EXPECT_EQ(look_for_answer(the_system(), to, report), board_answer::none)
            << "gone from a board never seen away";
        std::filesystem::rename("drive", "away");
        EXPECT_EQ(look_for_answer(the_system(), to, report), board_answer::none);
        std::filesystem::rename("away", "drive");
        EXPECT_EQ(look_for_answer(the_system(), to, report),
                  with_ready_file ? board_answer::none : board_answer::took);
    }

    // A folder that went away answers nothing, and is gone until it is back.
    static void expect_nothing_once_gone(destination& to)
    {
        std::filesystem::remove_all("drive");
        board_report report;
        EXPECT_EQ(look_for_answer(the_system(), to, report), board_answer::none);
        EXPECT_FALSE(folder_still_there(the_system(), to));
        std::filesystem::create_directory("drive");
        EXPECT_TRUE(folder_still_there(the_system(), to));
        std::filesystem::remove_all("drive");
    }
};

TEST_F(board_folder, is_looked_at_without_reading_its_files)
{
    std::filesystem::create_directory("drive");
    write_file("file", "");
    const folder_look drive = look_at_folder("drive/");
    EXPECT_EQ(drive.state, folder_state::there);
    EXPECT_FALSE(drive.mount_point);
    EXPECT_EQ(look_at_folder(".").device, drive.device);
    EXPECT_EQ(look_at_folder("missing/").state, folder_state::absent);
    EXPECT_EQ(look_at_folder("file").state, folder_state::absent);
#ifndef _WIN32
    EXPECT_EQ(look_at_folder("file/").state, folder_state::absent);
    const folder_look root = look_at_folder("/");
    EXPECT_EQ(root.state, folder_state::there);
    EXPECT_TRUE(root.mount_point) << "the root is its own parent";
#endif
}

TEST_F(board_folder, answers_only_while_its_folder_is_there)
{
    expect_answers_while_there(false);
    expect_answers_while_there(true);
    std::filesystem::create_directories("drive/FIC1.RDY");
    destination to = make_destination("drive/", {{}, "FIC1.RDY"});
    hold_folder(the_system(), to);
    board_report report;
    EXPECT_EQ(look_for_answer(the_system(), to, report), board_answer::not_a_file);
    EXPECT_EQ(report.path, "drive/FIC1.RDY");
}

// A board whose folder was first seen on a disk is held to that disk: a dead mount (its disk gone,
// the mount still there) is away, and a disk attached since, even under the same device number,
// is another disk. A folder on no disk (FUSE, tmpfs) is held to its file system alone.
TEST(board_disk, is_there_and_the_same_by_its_disk)
{
    const folder_look disk{folder_state::there, 0x800, true, true, 7};
    const folder_look fuse{folder_state::there, 0x2a, true, false, 0};
    struct look_case {
        const char* what;
        folder_look held;
        folder_look now;
        bool there;
        bool same;
    };
    const look_case cases[] = {
        {"the same disk", disk, disk, true, true},
        {"a dead mount", disk, {folder_state::there, 0x800, true, false, 0}, false, false},
        {"a new disk under the same number",
         disk,
         {folder_state::there, 0x800, true, true, 8},
         true,
         false},
        {"another disk", disk, {folder_state::there, 0x810, true, true, 8}, true, false},
        {"the bare mount point", disk, {folder_state::there, 0xfe00, false, true, 1}, false, false},
        {"no diskseq",
         {folder_state::there, 0x800, true, true, 0},
         {folder_state::there, 0x800, true, true, 0},
         true,
         true},
        {"a failing folder", disk, {folder_state::failing}, false, false},
        {"no folder", disk, {}, false, false},
        {"a FUSE mount", fuse, fuse, true, true},
        {"a FUSE mount again", fuse, {folder_state::there, 0x2b, true, false, 0}, true, false},
    };
    for (const look_case& each : cases) {
        destination to = make_destination("drive/");
        to.standing.held = each.held;
        to.standing.was_mount_point = each.held.mount_point;
        EXPECT_EQ(board_is_there(to, each.now), each.there) << each.what;
        EXPECT_EQ(same_disk(each.held, each.now), each.same) << each.what;
    }
}

// While the board is away, its mount point's folder is bare: a staged copy found there landed on
// the machine's own disk.
TEST_F(board_folder, finds_a_copy_that_landed_in_the_bare_mount_point)
{
    std::filesystem::create_directory("drive");
    destination to = make_destination("drive/");
    hold_folder(the_system(), to);
    to.standing.was_mount_point = true; // as if a board had been mounted on it
    board_report report;
    EXPECT_EQ(look_for_answer(the_system(), to, report), board_answer::none);
    EXPECT_TRUE(to.standing.seen_away);
    write_file("drive/fic1.hex", ":00000001FF\n");
    EXPECT_EQ(look_for_answer(the_system(), to, report), board_answer::landed_beside);
}

// A folder that is not there at the start is held to nothing: it is never gone, and the board is
// there only once the folder is on a file system of its own (not the one its parent was on).
TEST_F(board_folder, not_there_at_the_start_is_awaited_on_a_file_system_of_its_own)
{
    destination to = make_destination("later/drive/");
    hold_folder(the_system(), to);
    EXPECT_EQ(to.standing.held.state, folder_state::absent);
    EXPECT_EQ(to.standing.parent.state, folder_state::there);
    EXPECT_TRUE(folder_still_there(the_system(), to));
    board_report report;
    EXPECT_EQ(look_for_answer(the_system(), to, report), board_answer::none);
    std::filesystem::create_directories("later/drive");
    EXPECT_EQ(look_for_answer(the_system(), to, report), board_answer::none)
        << "a folder made before its mount";
    to.standing.parent.device += 1; // as if the board had been mounted on it
    EXPECT_EQ(look_for_answer(the_system(), to, report), board_answer::there);
    EXPECT_EQ(to.standing.held.state, folder_state::there);
}

} // namespace
