// The production log: its CSV fields, rows and dates, and its file (the header once, every line
// ending with CR LF, rows only ever added at the end, and the paths that are no log).
#include "cli/run_log.hpp"
#include "image/chunking.hpp"

#include "commands.hpp"
#include "work_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace
{

struct field_case {
    const char* text;
    const char* field;
};

TEST(csv_field, quotes_a_comma_a_quote_a_cr_an_lf_or_a_formula_and_nothing_else)
{
    const field_case cases[] = {
        {"", ""},
        {"prog.hex", "prog.hex"},
        {"/media/me/My Board/", "/media/me/My Board/"},
        {" ", " "},
        {"D:\\R&D\\", "D:\\R&D\\"},
        {"it's;\ttabbed", "it's;\ttabbed"},
        {"a,b", "\"a,b\""},
        {",", "\",\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"a\rb", "\"a\rb\""},
        {"a\nb", "\"a\nb\""},
        {"\r\n", "\"\r\n\""},
        {"x,\"y\"\n", "\"x,\"\"y\"\"\n\""},
        // What a spreadsheet would take for a formula shows its text, after a quote mark.
        {"=cmd|x/", "\"'=cmd|x/\""},
        {"+1/", "\"'+1/\""},
        {"-d/", "\"'-d/\""},
        {"@SUM(A1)/", "\"'@SUM(A1)/\""},
        {"=a,\"b\"", "\"'=a,\"\"b\"\"\""},
        {"a=b-c", "a=b-c"},
        {"'=x", "'=x"},
        // The log is UTF-8: each piece of a name that is no UTF-8 is U+FFFD.
        {"Caf\xc3\xa9/", "Caf\xc3\xa9/"},
        {"Caf\xe9/", "Caf\xef\xbf\xbd/"},
        {"\xff\xfe,", "\"\xef\xbf\xbd\xef\xbf\xbd,\""},
        {"\xe2\x82/", "\xef\xbf\xbd/"},
        {"=\xe9", "\"'=\xef\xbf\xbd\""},
    };
    for (const field_case& c : cases)
        EXPECT_EQ(csv_field(c.text), c.field) << c.text;
}

log_row ok_row()
{
    return {"2026-12-25T09:14:03Z",
            1,
            "/media/me/B1/",
            board_result::ok,
            0,
            3,
            0,
            12.34,
            "prog.hex",
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            false,
            std::nullopt};
}

log_row failed_row(std::uint64_t chunk)
{
    log_row row = ok_row();
    row.result = board_result::failed;
    row.failed_chunk = chunk;
    return row;
}

struct line_case {
    const char* name;
    log_row row;
    std::string line;
};

// An ok board has no chunk it failed at; a board that failed before the first chunk failed at 0.
TEST(log_line, gives_each_row_exactly)
{
    const std::string digest = ",ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    log_row quoted = failed_row(4);
    quoted.batch = 12;
    quoted.destination = "/media/me/R,\"D\"/";
    quoted.chunks = 4;
    quoted.retries = 2;
    quoted.source = "line\nbreak.hex";
    log_row stopped = failed_row(2);
    stopped.result = board_result::interrupted;
    stopped.chunks = 1;
    log_row numbered = ok_row();
    numbered.with_serial = true;
    numbered.serial = 18446744073709551615U;
    log_row unnumbered = failed_row(0);
    unnumbered.with_serial = true;
    const line_case cases[] = {
        {"with its serial number", numbered,
         "2026-12-25T09:14:03Z,1,/media/me/B1/,ok,,3,0,12.34,prog.hex" + digest +
             ",18446744073709551615"},
        {"without a serial number", unnumbered,
         "2026-12-25T09:14:03Z,1,/media/me/B1/,echec,0,3,0,12.34,prog.hex" + digest + ","},
        {"ok", ok_row(), "2026-12-25T09:14:03Z,1,/media/me/B1/,ok,,3,0,12.34,prog.hex" + digest},
        {"stopped at 2", stopped,
         "2026-12-25T09:14:03Z,1,/media/me/B1/,interrompu,2,1,0,12.34,prog.hex" + digest},
        {"failed at 0", failed_row(0),
         "2026-12-25T09:14:03Z,1,/media/me/B1/,echec,0,3,0,12.34,prog.hex" + digest},
        {"quoted fields", quoted,
         "2026-12-25T09:14:03Z,12,\"/media/me/R,\"\"D\"\"/"
         "\",echec,4,4,2,12.34,\"line\nbreak.hex\"" +
             digest},
    };
    for (const line_case& c : cases)
        EXPECT_EQ(log_line(c.row), c.line + "\r\n") << c.name;
}

struct seconds_case {
    double seconds;
    const char* text;
};

TEST(log_line, gives_the_seconds_with_two_decimals)
{
    const seconds_case cases[] = {
        {0, "0.00"},     {0.004, "0.00"},   {0.006, "0.01"},      {7, "7.00"},
        {12.5, "12.50"}, {59.999, "60.00"}, {3600.25, "3600.25"}, {86400 * 3, "259200.00"},
    };
    for (const seconds_case& c : cases) {
        log_row row = ok_row();
        row.seconds = c.seconds;
        EXPECT_EQ(log_line(row),
                  "2026-12-25T09:14:03Z,1,/media/me/B1/,ok,,3,0," + std::string(c.text) +
                      ",prog.hex,"
                      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
                      "\r\n")
            << c.seconds;
    }
}

// The local time zone of the machine, five hours east of UTC for the test: a date made from the
// local time would be off by five hours.
class in_far_time_zone : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (const char* zone = std::getenv("TZ"))
            previous_ = zone;
        set_zone("XYZ-5");
    }
    void TearDown() override { set_zone(previous_ ? previous_->c_str() : nullptr); }

  private:
    static void set_zone(const char* zone)
    {
#ifdef _WIN32
        _putenv_s("TZ", zone != nullptr ? zone : "");
        _tzset();
#else
        if (zone != nullptr)
            setenv("TZ", zone, 1);
        else
            unsetenv("TZ");
        tzset();
#endif
    }
    std::optional<std::string> previous_;
};

struct timestamp_case {
    std::time_t when;
    const char* text;
};

TEST_F(in_far_time_zone, utc_timestamp_gives_utc_to_the_second)
{
    const timestamp_case cases[] = {
        {0, "1970-01-01T00:00:00Z"},          {951782400, "2000-02-29T00:00:00Z"},
        {1798190043, "2026-12-25T09:14:03Z"}, {2147483647, "2038-01-19T03:14:07Z"},
        {2147483648, "2038-01-19T03:14:08Z"}, {4102444799, "2099-12-31T23:59:59Z"},
    };
    for (const timestamp_case& c : cases)
        EXPECT_EQ(utc_timestamp(c.when), c.text) << c.when;
}

// What an empty log gets first: on Windows the byte-order mark, then the header line.
const std::string header =
    std::string(text_file_mark) +
    "date,lot,destination,resultat,morceau,morceaux,essais,secondes,source,sha256\r\n";

// Read in binary mode: the bytes as they are on the disk, CR LF as two of them on every system.
std::string bytes_of(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using log_file = in_work_dir;

// The header goes into a file that is empty when rows are appended: once, however many appends and
// opens there are, even for two logs open on one file at once.
TEST_F(log_file, writes_the_header_once_across_appends_and_opens)
{
    const log_row first = ok_row();
    const log_row second = failed_row(2);
    log_row third = ok_row();
    third.batch = 2;
    appending_file log;
    ASSERT_TRUE(open_log("log.csv", log));
    EXPECT_EQ(bytes_of("log.csv"), "");
    EXPECT_TRUE(append_rows(log, {first, second}).appended);
    EXPECT_TRUE(append_rows(log, {third}).appended);
    close_appending_file(log);
    EXPECT_EQ(log.handle, -1);
    EXPECT_FALSE(append_rows(log, {first}).appended);
    ASSERT_TRUE(open_log("log.csv", log));
    EXPECT_TRUE(append_rows(log, {first}).appended);
    close_appending_file(log);
    EXPECT_EQ(bytes_of("log.csv"),
              header + log_line(first) + log_line(second) + log_line(third) + log_line(first));

    appending_file one;
    appending_file other;
    ASSERT_TRUE(open_log("shared.csv", one));
    ASSERT_TRUE(open_log("shared.csv", other));
    EXPECT_TRUE(append_rows(one, {first}).appended);
    EXPECT_TRUE(append_rows(other, {second}).appended);
    close_appending_file(one);
    close_appending_file(other);
    EXPECT_EQ(bytes_of("shared.csv"), header + log_line(first) + log_line(second));
}

struct header_case {
    const char* name;
    std::string contents;
    bool plain_fits;
    bool serial_fits;
};

// Writes the case's log as h.csv in the working folder (none for "missing") and checks it.
void expect_header_fits(const header_case& c)
{
    if (!c.contents.empty() || std::string_view(c.name) != "missing") {
        std::ofstream out("h.csv", std::ios::binary | std::ios::trunc);
        out << c.contents;
    }
    EXPECT_EQ(log_header_fits("h.csv", false), c.plain_fits) << c.name;
    EXPECT_EQ(log_header_fits("h.csv", true), c.serial_fits) << c.name;
}

// Rows with a serial number and rows without never share a log: a log's first line says which it
// takes, and an empty one takes either; the header of the rows' shape goes into an empty log.
TEST_F(log_file, takes_rows_of_one_shape_only)
{
    const std::string plain = header.substr(text_file_mark.size());
    const std::string numbered = std::string(serial_log_header);
    const std::vector<header_case> cases = {
        {"missing", "", true, true},
        {"empty", std::string(text_file_mark), true, true},
        {"plain", std::string(text_file_mark) + plain + "x\r\n", true, false},
        {"numbered", std::string(text_file_mark) + numbered, false, true},
        {"numbered, LF", numbered.substr(0, numbered.size() - 2) + "\n", false, true},
        {"other", "some notes\n", true, false},
        {"numbered, more fields", numbered.substr(0, numbered.size() - 2) + ",x\r\n", true, false},
    };
    for (const header_case& c : cases)
        expect_header_fits(c);
    log_row row = ok_row();
    row.with_serial = true;
    row.serial = 7;
    appending_file log;
    ASSERT_TRUE(open_log("numbered.csv", log));
    EXPECT_TRUE(append_rows(log, {row}).appended);
    close_appending_file(log);
    EXPECT_EQ(bytes_of("numbered.csv"), std::string(text_file_mark) + numbered + log_line(row));
}

// A file that holds anything is never cut or written over, and only an empty one gets the header;
// each batch lands at the end, after what others wrote there since the log was opened.
TEST_F(log_file, only_ever_adds_at_the_end)
{
    write_file("kept.csv", "what was there\r\n");
    write_file("empty.csv", "");
    appending_file kept;
    appending_file empty;
    ASSERT_TRUE(open_log("kept.csv", kept));
    ASSERT_TRUE(open_log("empty.csv", empty));
    EXPECT_TRUE(append_rows(kept, {ok_row()}).appended);
    EXPECT_TRUE(append_rows(empty, {ok_row()}).appended);
    std::ofstream("kept.csv", std::ios::binary | std::ios::app) << "another run's row\r\n";
    EXPECT_TRUE(append_rows(kept, {failed_row(1)}).appended);
    close_appending_file(kept);
    close_appending_file(empty);
    EXPECT_EQ(bytes_of("kept.csv"), "what was there\r\n" + log_line(ok_row()) +
                                        "another run's row\r\n" + log_line(failed_row(1)));
    EXPECT_EQ(bytes_of("empty.csv"), header + log_line(ok_row()));
}

// A last line without its end (a writer stopped in the middle of its write) gets it before the
// new rows, and its number is told; what it holds is kept.
TEST_F(log_file, ends_a_last_line_left_without_its_end)
{
    const std::string row = log_line(ok_row());
    struct {
        std::string held;
        std::string ended;
        std::uint64_t line;
    } const cases[] = {
        {"what was there", "what was there\r\n", 1},
        {header + "2026-12-25T09", header + "2026-12-25T09\r\n", 2},
        {header + row + "2026,1,\"a\r\nb", header + row + "2026,1,\"a\r\nb\r\n", 4},
        {header + "2026,1,d/\r", header + "2026,1,d/\r\n", 2},
        {header + row, header + row, 0},
        {std::string(70000, 'x') + "\n" + std::string(70000, 'y'),
         std::string(70000, 'x') + "\n" + std::string(70000, 'y') + "\r\n", 2},
    };
    for (const auto& torn : cases) {
        write_file("torn.csv", torn.held);
        appending_file log;
        ASSERT_TRUE(open_log("torn.csv", log));
        const append_result appended = append_rows(log, {ok_row()});
        close_appending_file(log);
        EXPECT_TRUE(appended.appended);
        EXPECT_EQ(appended.completed_line, torn.line) << torn.held.substr(0, 40);
        EXPECT_EQ(bytes_of("torn.csv"), torn.ended + row) << torn.held.substr(0, 40);
    }
}

// The paths that are no log: a folder, a file in no folder, the chunk file by any name or link, and
// anything but a regular file (a FIFO with no reader, whose open would wait for one, or a device).
// None is opened, and the chunk file is left as it was.
class refused_log : public in_work_dir
{
  protected:
    void SetUp() override
    {
        in_work_dir::SetUp();
        std::filesystem::create_directory("logs");
        write_file(chunk_file_name, ":00000001FF\n");
        std::filesystem::create_hard_link(chunk_file_name, "linked.csv");
#ifndef _WIN32
        ASSERT_EQ(mkfifo("log.fifo", 0666), 0);
#endif
    }
};

TEST_F(refused_log, refuses_anything_but_a_regular_file_other_than_the_chunk_file)
{
    const char* const paths[] = {
        "logs",
        "logs/",
        "missing/log.csv",
        "",
        "fic1.hex",
        "./fic1.hex",
        "logs/../fic1.hex",
        "linked.csv",
#ifdef _WIN32
        "FIC1.HEX",
        ".\\fic1.hex",
        "NUL",
#else
        "log.fifo", "/dev/null",  "/dev/full",
#endif
    };
    for (const char* path : paths) {
        appending_file log;
        EXPECT_FALSE(open_log(path, log)) << path;
        EXPECT_EQ(log.handle, -1) << path;
        close_appending_file(log);
    }
    EXPECT_EQ(bytes_of(chunk_file_name), ":00000001FF\n");
    EXPECT_FALSE(std::filesystem::exists("missing"));
}

// A log named like the chunk file is refused even before the chunk file is there.
TEST_F(log_file, refuses_the_chunk_file_not_there_yet)
{
    appending_file log;
    EXPECT_FALSE(open_log(chunk_file_name, log));
    EXPECT_EQ(log.handle, -1);
}

#ifndef _WIN32
// A new log is made as any program makes a file: 0666 less the umask.
TEST_F(log_file, makes_a_new_log_0666_less_the_umask)
{
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        const std::string name = "log" + std::to_string(mask) + ".csv";
        const mode_t before = umask(mask);
        appending_file log;
        const bool opened = open_log(name, log);
        umask(before);
        ASSERT_TRUE(opened) << name;
        close_appending_file(log);
        struct stat status = {};
        ASSERT_EQ(stat(name.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777U, 0666U & ~mask) << name;
    }
}

// The result of `action`, run with the files this process writes held below `limit` bytes, and
// SIGXFSZ ignored so that a write past it fails (EFBIG) rather than ending the process. Nothing is
// reported while the limit holds: the test's own output may be a file.
bool under_file_size_limit(rlim_t limit, const std::function<bool()>& action)
{
    rlimit before = {};
    getrlimit(RLIMIT_FSIZE, &before);
    rlimit limited = before;
    limited.rlim_cur = limit;
    void (*const handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limited);
    const bool result = action();
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
    return result;
}

// A write that the file system cuts short, or takes nothing of, fails the append and is undone:
// the log is cut back to what it held before, whole rows, and the next append goes on from there.
TEST_F(log_file, fails_and_is_undone_when_the_write_is_short_or_fails)
{
    appending_file log;
    ASSERT_TRUE(open_log("log.csv", log));
    const auto append = [&log] { return append_rows(log, {ok_row(), failed_row(3)}).appended; };
    const std::string whole = header + log_line(ok_row()) + log_line(failed_row(3));
    // Whether an append with room for `room` bytes in the file failed, the log left holding `held`.
    const auto undone_within = [&append](std::size_t room, const std::string& held) {
        return !under_file_size_limit(room, append) && bytes_of("log.csv") == held;
    };
    // Short in the header; then in the first row, in the second, and with nothing written at all.
    EXPECT_TRUE(undone_within(40, ""));
    EXPECT_TRUE(append());
    EXPECT_TRUE(undone_within(whole.size() + 10, whole));
    EXPECT_TRUE(undone_within(whole.size() + log_line(ok_row()).size() + 5, whole));
    EXPECT_TRUE(undone_within(whole.size(), whole));
    close_appending_file(log);
}
#endif

#ifdef __linux__
// The log's descriptor is not handed to the commands' processes.
TEST_F(log_file, keeps_the_log_from_the_commands)
{
    appending_file log;
    ASSERT_TRUE(open_log("log.csv", log));
    const std::string descriptor = "/proc/$$/fd/" + std::to_string(log.handle);
    EXPECT_EQ(run_commands({"[ -d /proc/$$/fd ] && [ ! -e " + descriptor + " ]"}).front(),
              command_status::success);
    close_appending_file(log);
}
#endif

} // namespace
