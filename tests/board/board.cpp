// A simulated programmer board for the tests: a FUSE file system that acts like the drive such a
// board shows. Every file written to its flat root and closed is programmed as Intel HEX; faults,
// the board's answer and its drops off the bus are chosen at start. Usage: board --image PATH
// --log PATH [options] MOUNTPOINT (see usage_text).
#include "flash.hpp"

#include <fuse.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

constexpr char usage_text[] =
    "Usage: board --image PATH --log PATH [--max-records N] [--program-ms T]\n"
    "             [--unplug-after K] [--no-space-after BYTES] [--eio-at N] [--read-only]\n"
    "             [--answer keep|gone|rename] [--detach-ms T] [--stay-away-after K]\n"
    "             [--remove-mount-point] [--remove-after-ms T] [--refuse-file K]\n"
    "             [--keep-fail-file] [--read-ms T] MOUNTPOINT\n";

constexpr char fail_file[] = "FAIL.TXT";
constexpr char done_file[] = "DONE";

// How the board answers a file it was given: it keeps it (FAIL.TXT tells of a refusal), the file
// is gone (with FAIL.TXT on a refusal), or it is renamed NAME.RDY when taken, NAME.ERR when not.
enum class answer_kind { keep, gone, rename };

struct board_options {
    std::string image;
    std::string log;
    std::string mount_point;
    std::size_t max_records = 2000;
    unsigned program_ms = 0;
    std::size_t unplug_after = 0; // 0: never
    std::uint64_t no_space_after = UINT64_MAX;
    std::uint64_t eio_at = 0; // 0: never
    bool read_only = false;
    answer_kind answer = answer_kind::keep;
    unsigned detach_ms = 0;          // 0: the board stays on the bus after a file
    std::size_t stay_away_after = 0; // 0: never; else it goes away after that file for good
    bool remove_mount_point = false; // the folder goes while the board is away,
    unsigned remove_after_ms = 0;    // that long after the board went
    std::size_t refuse_file = 0;     // 0: never; else the K-th file is refused, once, and the
                                     // files after it are taken as any other
    bool keep_fail_file = false;     // FAIL.TXT can't be deleted: it goes with the next file taken
    unsigned read_ms = 0;            // each read of a file takes that long, as on a slow disk
};

struct stored_file {
    std::string data; // cppcheck-suppress unusedStructMember ; read through the map of files
    std::time_t changed = 0;
};

// An open file: what it refers to, whether data went to it through this handle since its last
// flush, and whether a write failed. A file only created, or only read, is not taken.
struct open_file {
    std::string name;
    bool written = false;
    bool write_failed = false;
};

struct board {
    board_options options;
    std::FILE* log = nullptr;
    std::map<std::string, stored_file> files;
    std::map<std::uint64_t, open_file> handles;
    std::uint64_t next_handle = 1;
    flash_image flash;
    std::uint64_t writes = 0;        // write calls, for --eio-at
    std::uint64_t bytes_written = 0; // for --no-space-after
    std::size_t files_closed = 0;    // files written and closed, for --unplug-after
    bool failed = false;             // a file was refused: nothing more is taken
    bool unplugged = false;
    // Its drops off the bus, shared with the thread that stops it on a signal (all under lock):
    // whether it is mounted, when it went away, whether it comes back, whether it is to end.
    std::mutex lock;
    std::condition_variable woken;
    bool mounted = false;
    bool away = false;
    bool stays_away = false;
    bool stopping = false;
    std::chrono::steady_clock::time_point left;
    std::vector<int> old_mounts; // the mounts it left, held open (see go_away_after_a_file)
};

board& the_board()
{
    return *static_cast<board*>(fuse_get_context()->private_data);
}

// Parses a decimal option value; false if it is not one.
template <typename T> bool parse_number(std::string_view text, T& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

bool parse_answer(std::string_view text, answer_kind& answer)
{
    const std::pair<std::string_view, answer_kind> answers[] = {
        {"keep", answer_kind::keep}, {"gone", answer_kind::gone}, {"rename", answer_kind::rename}};
    const auto* const found =
        std::ranges::find(answers, text, &std::pair<std::string_view, answer_kind>::first);
    if (found == std::end(answers))
        return false;
    answer = found->second;
    return true;
}

// Sets the option NAME from its VALUE; false if there is no such option or the value is wrong.
bool parse_value(std::string_view name, std::string_view value, board_options& options)
{
    if (name == "--image")
        options.image = value;
    else if (name == "--log")
        options.log = value;
    else if (name == "--max-records")
        return parse_number(value, options.max_records);
    else if (name == "--program-ms")
        return parse_number(value, options.program_ms);
    else if (name == "--unplug-after")
        return parse_number(value, options.unplug_after);
    else if (name == "--no-space-after")
        return parse_number(value, options.no_space_after);
    else if (name == "--eio-at")
        return parse_number(value, options.eio_at);
    else if (name == "--detach-ms")
        return parse_number(value, options.detach_ms);
    else if (name == "--remove-after-ms")
        return parse_number(value, options.remove_after_ms);
    else if (name == "--stay-away-after")
        return parse_number(value, options.stay_away_after);
    else if (name == "--refuse-file")
        return parse_number(value, options.refuse_file);
    else if (name == "--answer")
        return parse_answer(value, options.answer);
    else if (name == "--read-ms")
        return parse_number(value, options.read_ms);
    else
        return false;
    return true;
}

// The options, each with its value in the next argument, then the mount point.
bool parse_options(int argc, char** argv, board_options& options)
{
    if (argc < 2)
        return false;
    options.mount_point = argv[argc - 1];
    for (int i = 1; i < argc - 1; ++i) {
        const std::string_view name = argv[i];
        if (name == "--read-only")
            options.read_only = true;
        else if (name == "--remove-mount-point")
            options.remove_mount_point = true;
        else if (name == "--keep-fail-file")
            options.keep_fail_file = true;
        else if (i + 2 >= argc || !parse_value(name, argv[++i], options))
            return false;
    }
    if (options.image.empty() || options.log.empty())
        return false;
    // FUSE serves from the root folder: the image is written by its full path, and the mount
    // point is unmounted and made again by it.
    std::error_code error;
    options.image = std::filesystem::absolute(options.image, error).string();
    if (!error)
        options.mount_point = std::filesystem::absolute(options.mount_point, error).string();
    return !error;
}

// The name of an entry of the root, or empty for the root itself or a deeper path.
std::string root_entry(const char* path)
{
    const std::string_view p = path;
    if (p.size() < 2 || p.find('/', 1) != std::string_view::npos)
        return "";
    return std::string(p.substr(1));
}

void log_line(const board& b, const std::string& line)
{
    std::fprintf(b.log, "%s\n", line.c_str());
    std::fflush(b.log);
}

std::string hex_address(std::uint64_t address)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(address));
    return text;
}

// One line of the log per file written and closed: take NAME RECORDS RANGE VERDICT.
void log_take(const board& b, const std::string& name, const file_outcome& outcome,
              const std::string& verdict)
{
    const std::string range =
        outcome.programmed ? hex_address(outcome.lowest) + "-" + hex_address(outcome.highest) : "-";
    log_line(b,
             "take " + name + " " + std::to_string(outcome.records) + " " + range + " " + verdict);
}

// Two names that a FAT drive takes for the same: equal but for case.
bool same_name(std::string_view a, std::string_view b)
{
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// The stored file that NAME finds, its case ignored as on a FAT drive; files.end() if none.
template <typename Board> auto find_file(Board& b, std::string_view name)
{
    return std::ranges::find_if(b.files,
                                [name](const auto& file) { return same_name(file.first, name); });
}

// Stores a file under NAME, in place of the one that NAME finds; returns the name it is kept by.
std::string store_file(board& b, const std::string& name, stored_file file)
{
    const auto old = find_file(b, name);
    std::string kept = old == b.files.end() ? name : old->first;
    b.files[kept] = std::move(file);
    return kept;
}

// The board refuses the file: FAIL.TXT tells why (but for a board that renames the file), and
// nothing more is taken.
void refuse(board& b, const std::string& reason)
{
    if (b.options.answer != answer_kind::rename)
        store_file(b, fail_file, stored_file{reason + "\n", std::time(nullptr)});
    b.failed = true;
}

// The end record is through: the flash image goes to --image, then DONE appears.
void finish(board& b)
{
    if (!write_image(b.flash, b.options.image)) {
        refuse(b, "cannot write the flash image");
        return;
    }
    const std::string done = hex_address(b.flash.lowest) + " " +
                             std::to_string(b.flash.highest - b.flash.lowest + 1) + " bytes\n";
    store_file(b, done_file, stored_file{done, std::time(nullptr)});
}

// Once it has written an image the board restarts into it, as a real one does: the next file
// starts a new image.
void start_over_when_done(board& b)
{
    if (!b.flash.ended)
        return;
    b.flash = flash_image{};
    b.files.erase(done_file);
}

// Programs a file that was written and closed, as the board does before the close returns;
// true if it was taken.
bool take_file(board& b, const std::string& name, const open_file& handle)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(b.options.program_ms));
    ++b.files_closed;
    const auto file = b.files.find(name);
    const std::string_view text =
        file == b.files.end() ? std::string_view() : std::string_view(file->second.data);
    bool taken = false;
    if (handle.write_failed || b.failed) {
        file_outcome outcome;
        outcome.records = count_records(text);
        log_take(b, name, outcome, handle.write_failed ? "write-failed" : "ignored");
    } else if (b.files_closed == b.options.refuse_file) {
        // Refused as a bootloader refuses a file that came too slowly: it asks for it again.
        file_outcome outcome;
        outcome.records = count_records(text);
        const std::string reason = "The transfer timed out";
        if (b.options.answer != answer_kind::rename)
            store_file(b, fail_file, stored_file{reason + "\n", std::time(nullptr)});
        log_take(b, name, outcome, "refused: " + reason);
    } else {
        start_over_when_done(b);
        const file_outcome outcome = program_file(b.flash, text, b.options.max_records);
        taken = outcome.refusal.empty();
        if (taken && b.options.keep_fail_file)
            b.files.erase(fail_file);
        if (!taken)
            refuse(b, outcome.refusal);
        else if (outcome.end_record)
            finish(b);
        log_take(b, name, outcome,
                 taken ? (outcome.end_record ? "done" : "ok") : "refused: " + outcome.refusal);
    }
    b.unplugged = b.options.unplug_after != 0 && b.files_closed >= b.options.unplug_after;
    return taken;
}

// NAME.RDY for a file taken, NAME.ERR for one refused, NAME being its base name in upper case.
std::string renamed(std::string_view name, bool taken)
{
    std::string base(name.substr(0, name.rfind('.')));
    std::ranges::transform(base, base.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    return base + (taken ? ".RDY" : ".ERR");
}

// What the board does with the file NAME once it has dealt with it: keeps it, drops it, or
// renames it.
void answer(board& b, const std::string& name, bool taken)
{
    if (b.options.answer == answer_kind::keep)
        return;
    auto file = b.files.extract(name);
    if (file.empty() || b.options.answer == answer_kind::gone)
        return;
    store_file(b, renamed(name, taken), std::move(file.mapped()));
}

// Unmounts the board at once, as fusermount3 -uz does, though its file may be open still (the
// session then ends once that file is closed); with --remove-mount-point the folder goes too.
// Called under the lock.
void unmount_lazily(board& b)
{
    if (umount2(b.options.mount_point.c_str(), MNT_DETACH) != 0)
        std::fprintf(stderr, "board: cannot unmount %s: %s\n", b.options.mount_point.c_str(),
                     std::strerror(errno));
    b.mounted = false;
}

// After a file the board drops off the bus (with --detach-ms, or for good from the file
// --stay-away-after counts), before the close that gave it the file returns: it is unmounted,
// and its session ends once this request is answered. The mount is held on to, unreachable, so
// that the device number it had is not given to the next one.
void go_away_after_a_file(board& b)
{
    const bool for_good =
        b.options.stay_away_after != 0 && b.files_closed >= b.options.stay_away_after;
    if (b.options.detach_ms == 0 && !for_good)
        return;
    const std::lock_guard guard(b.lock);
    if (!b.mounted)
        return;
    const int pin = open(b.options.mount_point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (pin >= 0)
        b.old_mounts.push_back(pin);
    unmount_lazily(b);
    b.away = true;
    b.stays_away = for_good;
    b.left = std::chrono::steady_clock::now();
    fuse_exit(fuse_get_context()->fuse);
    log_line(b, "away");
}

int board_getattr(const char* path, struct stat* st, fuse_file_info* /*fi*/)
{
    const board& b = the_board();
    if (b.unplugged)
        return -EIO;
    *st = {};
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    const auto file = find_file(b, root_entry(path));
    if (file == b.files.end())
        return -ENOENT;
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(file->second.data.size());
    st->st_mtime = file->second.changed;
    st->st_ctime = file->second.changed;
    return 0;
}

int board_opendir(const char* path, fuse_file_info* /*fi*/)
{
    if (the_board().unplugged)
        return -EIO;
    return std::strcmp(path, "/") == 0 ? 0 : -ENOTDIR;
}

int board_readdir(const char* /*path*/, void* entries, fuse_fill_dir_t fill, off_t /*offset*/,
                  fuse_file_info* /*fi*/, fuse_readdir_flags /*flags*/)
{
    const board& b = the_board();
    if (b.unplugged)
        return -EIO;
    fill(entries, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(entries, "..", nullptr, 0, fuse_fill_dir_flags{});
    for (const auto& [name, file] : b.files)
        fill(entries, name.c_str(), nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

int open_handle(board& b, const std::string& name, fuse_file_info* fi)
{
    fi->fh = b.next_handle++;
    b.handles[fi->fh] = open_file{name, false, false};
    return 0;
}

int board_create(const char* path, mode_t /*mode*/, fuse_file_info* fi)
{
    board& b = the_board();
    const std::string name = root_entry(path);
    if (b.unplugged)
        return -EIO;
    if (name.empty())
        return -EACCES;
    return open_handle(b, store_file(b, name, stored_file{"", std::time(nullptr)}), fi);
}

int board_open(const char* path, fuse_file_info* fi)
{
    board& b = the_board();
    if (b.unplugged)
        return -EIO;
    const auto file = find_file(b, root_entry(path));
    if (file == b.files.end())
        return -ENOENT;
    return open_handle(b, file->first, fi);
}

int board_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* /*fi*/)
{
    const board& b = the_board();
    std::this_thread::sleep_for(std::chrono::milliseconds(b.options.read_ms));
    if (b.unplugged)
        return -EIO;
    const auto file = find_file(b, root_entry(path));
    if (file == b.files.end())
        return -ENOENT;
    const std::string& data = file->second.data;
    const auto from = static_cast<std::size_t>(offset);
    if (from >= data.size())
        return 0;
    const std::size_t count = std::min(size, data.size() - from);
    data.copy(buffer, count, from);
    return static_cast<int>(count);
}

int board_write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* fi)
{
    board& b = the_board();
    if (b.unplugged)
        return -EIO;
    open_file& handle = b.handles[fi->fh];
    const auto file = find_file(b, root_entry(path));
    if (file == b.files.end())
        return -ENOENT;
    ++b.writes;
    const bool no_space = b.bytes_written + size > b.options.no_space_after;
    if (b.writes == b.options.eio_at || no_space) {
        handle.write_failed = true;
        return no_space ? -ENOSPC : -EIO;
    }
    b.bytes_written += size;
    std::string& data = file->second.data;
    const auto at = static_cast<std::size_t>(offset);
    if (data.size() < at + size)
        data.resize(at + size);
    data.replace(at, size, buffer, size);
    file->second.changed = std::time(nullptr);
    handle.written = true;
    return static_cast<int>(size);
}

int board_truncate(const char* path, off_t size, fuse_file_info* fi)
{
    board& b = the_board();
    if (b.unplugged)
        return -EIO;
    const auto file = find_file(b, root_entry(path));
    if (file == b.files.end())
        return -ENOENT;
    file->second.data.resize(static_cast<std::size_t>(size));
    if (fi != nullptr)
        b.handles[fi->fh].written = true;
    return 0;
}

// close(2) waits for this: a file written through the handle is taken here, not at release, and
// answered; the board may then drop off the bus.
int board_flush(const char* /*path*/, fuse_file_info* fi)
{
    board& b = the_board();
    if (b.unplugged)
        return -EIO;
    open_file& handle = b.handles[fi->fh];
    if (handle.written || handle.write_failed) {
        answer(b, handle.name, take_file(b, handle.name, handle));
        go_away_after_a_file(b);
    }
    handle.written = false;
    handle.write_failed = false;
    return 0;
}

int board_release(const char* /*path*/, fuse_file_info* fi)
{
    the_board().handles.erase(fi->fh);
    return 0;
}

int board_unlink(const char* path)
{
    board& b = the_board();
    if (b.unplugged)
        return -EIO;
    const auto file = find_file(b, root_entry(path));
    if (file == b.files.end())
        return -ENOENT;
    if (b.options.keep_fail_file && file->first == fail_file)
        return -EPERM;
    log_line(b, "delete " + file->first);
    b.files.erase(file);
    return 0;
}

int board_utimens(const char* path, const timespec /*times*/[2], fuse_file_info* /*fi*/)
{
    const board& b = the_board();
    if (b.unplugged)
        return -EIO;
    return find_file(b, root_entry(path)) != b.files.end() || std::strcmp(path, "/") == 0 ? 0
                                                                                          : -ENOENT;
}

// Attributes are never cached by the kernel, so that an unplugged board fails every access.
void* board_init(fuse_conn_info* /*connection*/, fuse_config* config)
{
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    return fuse_get_context()->private_data;
}

fuse_operations board_operations()
{
    fuse_operations operations = {};
    operations.getattr = board_getattr;
    operations.opendir = board_opendir;
    operations.readdir = board_readdir;
    operations.create = board_create;
    operations.open = board_open;
    operations.read = board_read;
    operations.write = board_write;
    operations.truncate = board_truncate;
    operations.flush = board_flush;
    operations.release = board_release;
    operations.unlink = board_unlink;
    operations.utimens = board_utimens;
    operations.init = board_init;
    return operations;
}

// Mounts the board once and serves it, one request at a time, until it is unmounted: by itself
// going away, by fusermount3 -u, or on a signal. A mount AGAIN is logged as the board coming
// back. Returns the status the board ends with if this is its last mount.
int serve_one_mount(board& b, const fuse_operations& operations, bool again)
{
    std::string mount_options = "fsname=board,subtype=board";
    if (b.options.read_only)
        mount_options += ",ro";
    std::vector<std::string> words = {"board", "-o", mount_options};
    std::vector<char*> argv(words.size());
    std::ranges::transform(words, argv.begin(), [](std::string& word) { return word.data(); });
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse* const session = fuse_new(&args, &operations, sizeof operations, &b);
    fuse_opt_free_args(&args);
    if (session == nullptr)
        return 1;
    int status = 0;
    {
        const std::lock_guard guard(b.lock);
        if (!b.stopping && fuse_mount(session, b.options.mount_point.c_str()) != 0)
            status = 1;
        b.mounted = !b.stopping && status == 0;
    }
    if (b.mounted) {
        b.handles.clear();
        if (again)
            log_line(b, "back");
        status = fuse_loop(session);
        const std::lock_guard guard(b.lock);
        b.mounted = false;
    }
    // A board that went away is unmounted already, and its folder may be another mount now.
    // (Once the kernel has ended the session, this only closes its device.)
    if (!b.away)
        fuse_unmount(session);
    fuse_destroy(session);
    return status;
}

// Waits while the board is away (the folder removed on the way with --remove-mount-point, as an
// automounter removes it once the drive is gone): until its time off the bus is over, then makes
// its folder again if it went; false if it is to end instead (it stays away until then).
bool come_back(board& b)
{
    std::unique_lock guard(b.lock);
    const auto stopping = [&b] { return b.stopping; };
    const std::string& folder = b.options.mount_point;
    if (b.options.remove_mount_point) {
        if (b.woken.wait_until(guard, b.left + std::chrono::milliseconds(b.options.remove_after_ms),
                               stopping))
            return false;
        if (rmdir(folder.c_str()) != 0)
            std::fprintf(stderr, "board: cannot remove %s: %s\n", folder.c_str(),
                         std::strerror(errno));
    }
    if (b.stays_away)
        b.woken.wait(guard, stopping);
    else
        b.woken.wait_until(guard, b.left + std::chrono::milliseconds(b.options.detach_ms),
                           stopping);
    if (b.stopping)
        return false;
    b.away = false;
    if (b.options.remove_mount_point && mkdir(folder.c_str(), 0755) != 0) {
        std::fprintf(stderr, "board: cannot make %s: %s\n", folder.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Waits for SIGTERM, SIGINT or SIGHUP (blocked in every thread): the board is unmounted if it is
// mounted, and ends rather than come back. SIGUSR1 ends the wait once the board has ended.
void stop_on_signal(board& b, sigset_t signals)
{
    int signal = 0;
    sigwait(&signals, &signal);
    const std::lock_guard guard(b.lock);
    b.stopping = true;
    if (b.mounted)
        unmount_lazily(b);
    b.woken.notify_all();
}

// Serves the board, mounted again each time it comes back, until it is unmounted from outside,
// stopped by a signal, or fails.
int serve(board& b)
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread stopper(stop_on_signal, std::ref(b), signals);
    const fuse_operations operations = board_operations();
    int status = serve_one_mount(b, operations, false);
    while (status == 0 && b.away && come_back(b))
        status = serve_one_mount(b, operations, true);
    pthread_kill(stopper.native_handle(), SIGUSR1);
    stopper.join();
    for (const int pin : b.old_mounts)
        close(pin);
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    board b;
    if (!parse_options(argc, argv, b.options)) {
        std::fputs(usage_text, stderr);
        return 2;
    }
    b.log = std::fopen(b.options.log.c_str(), "a");
    if (b.log == nullptr) {
        std::fprintf(stderr, "board: cannot open the log %s\n", b.options.log.c_str());
        return 1;
    }
    const int status = serve(b);
    std::fclose(b.log);
    return status;
}
