// A simulated programmer board for the tests: a FUSE file system that acts like the drive such a
// board shows. Every file written to its flat root and closed is programmed as Intel HEX; faults
// are chosen at mount. Usage: board --image PATH --log PATH [faults] MOUNTPOINT (see usage_text).
#include "flash.hpp"

#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <vector>

namespace
{

constexpr char usage_text[] =
    "Usage: board --image PATH --log PATH [--max-records N] [--program-ms T]\n"
    "             [--unplug-after K] [--no-space-after BYTES] [--eio-at N] [--read-only]\n"
    "             MOUNTPOINT\n";

constexpr char fail_file[] = "FAIL.TXT";
constexpr char done_file[] = "DONE";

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
        else if (i + 2 >= argc || !parse_value(name, argv[++i], options))
            return false;
    }
    if (options.image.empty() || options.log.empty())
        return false;
    // FUSE serves from the root folder: the image is written by its full path.
    std::error_code error;
    options.image = std::filesystem::absolute(options.image, error).string();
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

// The board refuses the file: FAIL.TXT tells why, and nothing more is taken.
void refuse(board& b, const std::string& reason)
{
    b.files[fail_file] = stored_file{reason + "\n", std::time(nullptr)};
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
    b.files[done_file] = stored_file{done, std::time(nullptr)};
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

// Programs a file that was written and closed, as the board does before the close returns.
void take_file(board& b, const std::string& name, const open_file& handle)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(b.options.program_ms));
    ++b.files_closed;
    const auto file = b.files.find(name);
    const std::string_view text =
        file == b.files.end() ? std::string_view() : std::string_view(file->second.data);
    if (handle.write_failed || b.failed) {
        file_outcome outcome;
        outcome.records = count_records(text);
        log_take(b, name, outcome, handle.write_failed ? "write-failed" : "ignored");
    } else {
        start_over_when_done(b);
        const file_outcome outcome = program_file(b.flash, text, b.options.max_records);
        if (!outcome.refusal.empty())
            refuse(b, outcome.refusal);
        else if (outcome.end_record)
            finish(b);
        log_take(b, name, outcome,
                 outcome.refusal.empty() ? (outcome.end_record ? "done" : "ok")
                                         : "refused: " + outcome.refusal);
    }
    b.unplugged = b.options.unplug_after != 0 && b.files_closed >= b.options.unplug_after;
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
    const auto file = b.files.find(root_entry(path));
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
    b.files[name] = stored_file{"", std::time(nullptr)};
    return open_handle(b, name, fi);
}

int board_open(const char* path, fuse_file_info* fi)
{
    board& b = the_board();
    if (b.unplugged)
        return -EIO;
    const std::string name = root_entry(path);
    if (!b.files.contains(name))
        return -ENOENT;
    return open_handle(b, name, fi);
}

int board_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* /*fi*/)
{
    const board& b = the_board();
    if (b.unplugged)
        return -EIO;
    const auto file = b.files.find(root_entry(path));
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
    const auto file = b.files.find(root_entry(path));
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
    const auto file = b.files.find(root_entry(path));
    if (file == b.files.end())
        return -ENOENT;
    file->second.data.resize(static_cast<std::size_t>(size));
    if (fi != nullptr)
        b.handles[fi->fh].written = true;
    return 0;
}

// close(2) waits for this: a file written through the handle is taken here, not at release.
int board_flush(const char* /*path*/, fuse_file_info* fi)
{
    board& b = the_board();
    if (b.unplugged)
        return -EIO;
    open_file& handle = b.handles[fi->fh];
    if (handle.written || handle.write_failed)
        take_file(b, handle.name, handle);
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
    const std::string name = root_entry(path);
    if (b.files.erase(name) == 0)
        return -ENOENT;
    log_line(b, "delete " + name);
    return 0;
}

int board_utimens(const char* path, const timespec /*times*/[2], fuse_file_info* /*fi*/)
{
    const board& b = the_board();
    if (b.unplugged)
        return -EIO;
    return b.files.contains(root_entry(path)) || std::strcmp(path, "/") == 0 ? 0 : -ENOENT;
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

// Mounts the board and serves it in the foreground, one request at a time, until it is unmounted.
int serve(board& b)
{
    std::string mount_options = "fsname=board,subtype=board";
    if (b.options.read_only)
        mount_options += ",ro";
    std::vector<std::string> words = {"board", "-f",          "-s",
                                      "-o",    mount_options, b.options.mount_point};
    std::vector<char*> args(words.size());
    std::ranges::transform(words, args.begin(), [](std::string& word) { return word.data(); });
    const fuse_operations operations = board_operations();
    return fuse_main(static_cast<int>(args.size()), args.data(), &operations, &b);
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
