// The system calls on POSIX systems, behind the headers of each concern: /bin/sh from posix_spawn
// reaped through pidfds, statx and a non-blocking open, the disk's entry in sysfs, flock, read(2),
// ftruncate, the terminal's ioctl, libcrypto's SHA-256 and the log's file.
#include "system/chunk_lock.hpp"
#include "system/files.hpp"
#include "system/log_file.hpp"
#include "system/probes.hpp"
#include "system/processes.hpp"
#include "system/sha256.hpp"
#include "system/terminal.hpp"

#include "system/stop_signal.hpp"
#include "system/text_files.hpp"
#include "system/volumes.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <openssl/evp.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

std::vector<std::string> command_line_arguments(int argc, char** argv)
{
    return {argv, argv + argc};
}

std::FILE* open_file(const std::string& path, const char* mode)
{
    // The stream's mode as open(2)'s flags: "r" reads, "+" writes too, "w" creates or empties.
    const std::string_view asked(mode);
    int flags = asked.find('+') != std::string_view::npos ? O_RDWR : O_RDONLY;
    if (asked.starts_with('w'))
        flags |= O_CREAT | O_TRUNC;
    const int descriptor = open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (descriptor == -1)
        return nullptr;
    std::FILE* const file = fdopen(descriptor, mode);
    if (file == nullptr)
        close(descriptor);
    return file;
}

std::FILE* open_source_file(const std::string& path)
{
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor == -1)
        return nullptr;
    std::FILE* const file = fdopen(descriptor, "rb");
    if (file == nullptr)
        close(descriptor);
    return file;
}

bool state_of(std::FILE* file, file_state& state)
{
    struct stat status = {};
    if (fstat(fileno(file), &status) != 0)
        return false;
    const auto nanoseconds = [](const timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
    };
    state = {static_cast<std::uint64_t>(status.st_dev),
             static_cast<std::uint64_t>(status.st_ino),
             static_cast<std::uint64_t>(status.st_size),
             nanoseconds(status.st_mtim),
             nanoseconds(status.st_ctim),
             static_cast<std::uint64_t>(status.st_nlink)};
    return true;
}

void open_standard_streams()
{
    for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        // The lowest descriptor free is the closed one.
        if (fcntl(standard, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", standard == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
}

void write_text(std::FILE* stream, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
}

std::filesystem::path file_system_path(std::string_view name)
{
    return {name};
}

std::string name_of(const std::filesystem::path& path)
{
    return path.string();
}

bool can_be_name(std::string_view /*name*/)
{
    return true;
}

bool same_name(std::string_view a, std::string_view b)
{
    return a == b;
}

namespace
{

command_status status_of(int status)
{
    if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT))
        return command_status::interrupted;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? command_status::success
                                                         : command_status::failure;
}

// The signals that hexsend catches, which its command lines start with at their default action
// (posix_spawn's SETSIGDEF); one that hexsend was started to ignore stays ignored.
sigset_t caught_signals()
{
    sigset_t caught;
    sigemptyset(&caught);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) {
        struct sigaction now = {};
        if (sigaction(signal, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
            sigaddset(&caught, signal);
    }
    return caught;
}

// A descriptor that polls readable once the process has ended: a pidfd on Linux; -1 elsewhere,
// where the process is asked again every few milliseconds.
int waitable_of(pid_t child)
{
#ifdef __linux__
    return static_cast<int>(syscall(SYS_pidfd_open, child, 0));
#else
    (void)child;
    return -1;
#endif
}

// The process, if it has ended: reaped, and how it ended.
std::optional<command_status> reaped(const process& child)
{
    if (child.id == -1)
        return command_status::failure;
    int status = 0;
    pid_t got = 0;
    while ((got = waitpid(static_cast<pid_t>(child.id), &status, WNOHANG)) == -1 &&
           errno == EINTR) {
    }
    if (got == 0)
        return std::nullopt;
    if (child.waitable != -1)
        close(static_cast<int>(child.waitable));
    return got == -1 ? command_status::failure : status_of(status);
}

} // namespace

#ifndef __linux__
extern char** environ;
#endif

process start_process(const std::string& line)
{
    std::fflush(stdout);
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0)
        return {};
    // A line of the orderly stop: hexsend, which takes no hang-up once the stop began, ignores
    // SIGHUP from now on, and the line inherits that; its process group is its own. So is SIGTTOU
    // ignored, so that a message it writes to a terminal set to stop background writers (stty
    // tostop) is written all the same.
    const bool stopping = stop_requested();
    if (stopping) {
        std::signal(SIGHUP, SIG_IGN);
        std::signal(SIGTTOU, SIG_IGN);
    }
    sigset_t none;
    sigemptyset(&none);
    const sigset_t defaults = caught_signals();
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                (stopping ? POSIX_SPAWN_SETPGROUP : 0)));
    std::string command = line;
    char shell[] = "sh";
    char option[] = "-c";
    char* const arguments[] = {shell, option, command.data(), nullptr};
    pid_t child = -1;
    const int spawned = posix_spawn(&child, "/bin/sh", nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return {};
    return {child, waitable_of(child)};
}

std::vector<ended_process> wait_for_processes(const std::vector<process>& running,
                                              std::chrono::milliseconds timeout)
{
    return wait_for_processes_or(running, timeout, {});
}

std::vector<ended_process> wait_for_processes_or(const std::vector<process>& running,
                                                 std::chrono::milliseconds timeout,
                                                 const std::vector<int>& watched,
                                                 const std::vector<int>& changed)
{
    // Without a pidfd for each, the processes are asked again every 10 ms.
    constexpr std::chrono::milliseconds asked_again{10};
    std::vector<pollfd> waits;
    waits.reserve(running.size() + watched.size() + changed.size());
    bool every_one_polls = true;
    for (const process& child : running) {
        waits.push_back({static_cast<int>(child.waitable), POLLIN, 0});
        every_one_polls = every_one_polls && child.waitable != -1;
    }
    const auto polled = [](short events) {
        return [events](int descriptor) { return pollfd{descriptor, events, 0}; };
    };
    std::ranges::transform(watched, std::back_inserter(waits), polled(POLLIN));
    std::ranges::transform(changed, std::back_inserter(waits), polled(POLLPRI));
    if (!every_one_polls && (timeout.count() < 0 || timeout > asked_again))
        timeout = asked_again;
    // (Woken by a signal, every one is asked.)
    const bool woken = poll(waits.data(), waits.size(), static_cast<int>(timeout.count())) == -1;
    std::vector<ended_process> ended;
    for (std::size_t i = 0; i < running.size(); ++i) {
        if (!woken && waits[i].revents == 0 && running[i].waitable != -1 && running[i].id != -1)
            continue;
        if (const std::optional<command_status> status = reaped(running[i]))
            ended.push_back({i, *status});
    }
    return ended;
}

file_kind open_if_regular(const std::string& path, std::FILE*& file)
{
    file = nullptr;
    // The path is looked at before it is opened, and what was opened is looked at again, in case
    // it changed in between: a FIFO is never opened, and a device only with O_NONBLOCK.
    struct stat status = {};
    if (stat(path.c_str(), &status) != 0)
        return file_kind::absent;
    if (!S_ISREG(status.st_mode))
        return file_kind::other;
    const int descriptor = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor == -1)
        return file_kind::absent;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        return file_kind::other;
    }
    file = fdopen(descriptor, "rb");
    if (file == nullptr) {
        close(descriptor);
        return file_kind::absent;
    }
    return file_kind::regular;
}

bool is_missing(const std::string& path)
{
    struct stat status = {};
    return stat(path.c_str(), &status) != 0 && errno == ENOENT;
}

namespace
{

// The disk under the file system of `device`, for a look: on Linux, whether the device has a block
// entry, and the diskseq of its disk (a partition's is its parent disk's), read once for each entry
// where `remembered` is given.
void look_at_disk(dev_t device, folder_look& look, disk_sequences* remembered)
{
#ifdef __linux__
    const std::string entry =
        "/sys/dev/block/" + std::to_string(major(device)) + ':' + std::to_string(minor(device));
    struct stat status = {};
    look.on_disk = stat(entry.c_str(), &status) == 0;
    if (!look.on_disk)
        return;
    const disk_sequences::known_disk disk{device, status.st_ino, 0};
    if (remembered != nullptr) {
        for (const disk_sequences::known_disk& known : remembered->known) {
            if (known.device == disk.device && known.entry == disk.entry) {
                look.disk_sequence = known.sequence;
                return;
            }
        }
    }
    for (const char* name : {"/diskseq", "/../diskseq"}) {
        const std::string text = first_line_of(entry + name);
        if (text.empty())
            continue;
        look.disk_sequence = std::strtoull(text.c_str(), nullptr, 10);
        break;
    }
    if (remembered != nullptr)
        remembered->known.push_back({disk.device, disk.entry, look.disk_sequence});
#else
    (void)device;
    (void)look;
    (void)remembered;
#endif
}

// The folder's device and whether it is a mount point (a folder on another device than its
// parent's, or its own parent): on Linux from statx's mount root attribute where the kernel has it,
// in one call; elsewhere from the parent's status too. False, with errno set, when either can't be
// looked at.
bool device_and_mount(const std::string& folder, struct stat& status, bool& mount_point)
{
#ifdef STATX_ATTR_MOUNT_ROOT
    struct statx extended = {};
    if (statx(AT_FDCWD, folder.c_str(), 0, STATX_TYPE | STATX_INO, &extended) != 0)
        return false;
    status.st_mode = extended.stx_mode;
    status.st_dev = makedev(extended.stx_dev_major, extended.stx_dev_minor);
    status.st_ino = extended.stx_ino;
    if ((extended.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        mount_point = (extended.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
        return true;
    }
#else
    if (stat(folder.c_str(), &status) != 0)
        return false;
#endif
    struct stat parent = {};
    if (!S_ISDIR(status.st_mode))
        return true;
    if (stat((folder + "/..").c_str(), &parent) != 0)
        return false;
    mount_point = status.st_dev != parent.st_dev || status.st_ino == parent.st_ino;
    return true;
}

} // namespace

folder_look look_at_folder(const std::string& folder, disk_sequences* remembered)
{
    struct stat status = {};
    bool mount_point = false;
    if (!device_and_mount(folder, status, mount_point))
        return {errno == ENOENT || errno == ENOTDIR ? folder_state::absent : folder_state::failing};
    if (!S_ISDIR(status.st_mode))
        return {folder_state::absent};
    // Listed as far as its first entry: a drive that is going away answers stat from what the
    // kernel holds, and fails here.
    DIR* const listing = opendir(folder.c_str());
    if (listing == nullptr)
        return {folder_state::failing};
    errno = 0;
    const bool listed = readdir(listing) != nullptr || errno == 0;
    closedir(listing);
    if (!listed)
        return {folder_state::failing};
    folder_look look{folder_state::there, static_cast<std::uint64_t>(status.st_dev), mount_point};
    look_at_disk(status.st_dev, look, remembered);
    return look;
}

bool file_system_at(const std::string& /*folder*/, const folder_look& look)
{
    return look.state == folder_state::there && look.mount_point;
}

bool take_chunk_lock(const char* name, chunk_lock& lock)
{
    // flock, not fcntl: an fcntl lock would go as soon as the chunking closes the chunk file it
    // reopens for each chunk. The descriptor is not handed to the commands' processes, and opening
    // it never waits (a FIFO named like the chunk file).
    constexpr int flags = O_RDWR | O_NONBLOCK | O_CLOEXEC;
    int descriptor = open(name, flags | O_CREAT | O_EXCL, 0666);
    lock.created = descriptor != -1;
    if (!lock.created && errno == EEXIST)
        descriptor = open(name, flags);
    if (descriptor == -1)
        return true;
    lock.handle = descriptor;
    while (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            const bool held = errno == EWOULDBLOCK;
            release_chunk_lock(name, lock, held);
            return !held;
        }
    }
    return true;
}

void release_chunk_lock(const char* name, chunk_lock& lock, bool keep)
{
    if (lock.handle == -1)
        return;
    const bool remove = lock.created && !keep;
    // Removed while the lock is held, so that no other run's chunk file goes instead.
    if (remove)
        unlink(name);
    close(static_cast<int>(lock.handle));
    lock.handle = -1;
}

std::size_t read_available(std::FILE* file, char* into, std::size_t size)
{
    // A FIFO opened without waiting polls readable once a writer wrote, or came and went (a hang-up
    // after a writer, on Linux); before any writer, its read would give 0, which is no end. Should
    // a descriptor that does not wait have nothing after all, it is polled again.
    for (;;) {
        if (!wait_for_input(file))
            return 0;
        const ssize_t got = read(fileno(file), into, size);
        if (got >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
}

bool names_open_file(const char* name, std::FILE* file)
{
    struct stat named = {};
    struct stat open = {};
    return stat(name, &named) == 0 && fstat(fileno(file), &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool cut_to_length(std::FILE* file, std::uint64_t length)
{
    if (std::fflush(file) != 0)
        return false;
    // The file is cut only when it is longer: a cut, even to the length it has, costs ext4 a
    // journal entry.
    const int descriptor = fileno(file);
    struct stat status = {};
    if (fstat(descriptor, &status) != 0)
        return false;
    const auto size = static_cast<off_t>(length);
    return status.st_size <= size || ftruncate(descriptor, size) == 0;
}

terminal_size error_terminal_size()
{
    if (isatty(STDERR_FILENO) == 0)
        return {};
    winsize size = {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0)
        return {true, 0, 0};
    return {true, size.ws_row, size.ws_col};
}

void write_error_now(const char* text, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(STDERR_FILENO, text, size);
        if (written <= 0 && errno != EINTR)
            return;
        if (written > 0) {
            text += written;
            size -= static_cast<std::size_t>(written);
        }
    }
}

// The SHA-256 from OpenSSL's libcrypto (its EVP interface), gmtime_r, and the log's file opened
// with O_APPEND, written under flock and flushed by fsync.
namespace
{

// Writes all of `text` with one write, tried again only when a signal came before anything was
// written.
bool write_whole(int descriptor, std::string_view text)
{
    for (;;) {
        const ssize_t written = write(descriptor, text.data(), text.size());
        if (written >= 0 || errno != EINTR)
            return written >= 0 && static_cast<std::size_t>(written) == text.size();
    }
}

} // namespace

// The hash's context in libcrypto.
struct sha256_state {
    EVP_MD_CTX* context = nullptr;
};

void free_sha256_state(sha256_state* state)
{
    if (state == nullptr)
        return;
    EVP_MD_CTX_free(state->context);
    delete state;
}

sha256_hash start_sha256()
{
    sha256_hash hash;
    hash.state.reset(new sha256_state);
    hash.state->context = EVP_MD_CTX_new();
    if (hash.state->context == nullptr ||
        EVP_DigestInit_ex(hash.state->context, EVP_sha256(), nullptr) != 1)
        hash.state.reset();
    return hash;
}

void add_to_sha256(sha256_hash& hash, std::string_view bytes)
{
    if (hash.state != nullptr &&
        EVP_DigestUpdate(hash.state->context, bytes.data(), bytes.size()) != 1)
        hash.state.reset();
}

std::string finish_sha256(sha256_hash& hash)
{
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int size = 0;
    const bool finished =
        hash.state != nullptr && EVP_DigestFinal_ex(hash.state->context, digest, &size) == 1;
    hash.state.reset();
    return finished ? hex_digits(digest, size) : std::string();
}

bool utc_time(std::time_t when, std::tm& into)
{
    return gmtime_r(&when, &into) != nullptr;
}

bool open_for_appending(const std::string& path, appending_file& file)
{
    file.handle = -1;
    // The path is looked at before it is opened, and what was opened again, as open_if_regular
    // does: a device is never opened, and O_NONBLOCK keeps a FIFO made in between from holding the
    // open up (with no reader, it fails at once; with one, fstat refuses it).
    struct stat status = {};
    if (stat(path.c_str(), &status) == 0 ? !S_ISREG(status.st_mode) : errno != ENOENT)
        return false;
    constexpr int flags = O_RDWR | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int descriptor = open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
    file.created = descriptor != -1;
    if (descriptor == -1 && errno == EEXIST)
        descriptor = open(path.c_str(), flags);
    if (descriptor == -1)
        return false;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        return false;
    }
    file.handle = descriptor;
    return true;
}

namespace
{

// Reads up to `size` characters of the file from `offset` on; 0 at its end or on an error.
std::size_t read_at(int descriptor, std::uint64_t offset, char* into, std::size_t size)
{
    for (;;) {
        const ssize_t got = pread(descriptor, into, size, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR)
            return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
}

} // namespace

append_result append_to_file(appending_file& file, std::string_view header, std::string_view text)
{
    append_result result;
    if (file.handle == -1)
        return result;
    const int descriptor = static_cast<int>(file.handle);
    int locked = -1;
    while ((locked = flock(descriptor, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat status = {};
    if (fstat(descriptor, &status) == 0) {
        const auto size = static_cast<std::uint64_t>(status.st_size);
        const std::string whole =
            lead_of(size, header, result.completed_line,
                    [descriptor](std::uint64_t offset, char* into, std::size_t count) {
                        return read_at(descriptor, offset, into, count);
                    }) +
            std::string(text);
        result.appended = write_whole(descriptor, whole) && fsync(descriptor) == 0;
        // Undone: what the write put there goes, and the cut is flushed too.
        if (!result.appended && fstat(descriptor, &status) == 0 &&
            static_cast<std::uint64_t>(status.st_size) > size &&
            ftruncate(descriptor, static_cast<off_t>(size)) == 0)
            fsync(descriptor);
    }
    if (locked == 0)
        flock(descriptor, LOCK_UN);
    return result;
}

void close_appending_file(appending_file& file)
{
    if (file.handle != -1)
        close(static_cast<int>(file.handle));
    file.handle = -1;
}

namespace
{

file_identity identity_of_status(const struct stat& status)
{
    return {true, static_cast<std::uint64_t>(status.st_dev),
            static_cast<std::uint64_t>(status.st_ino)};
}

} // namespace

file_identity identity_of(const std::string& path)
{
    struct stat status = {};
    return stat(path.c_str(), &status) == 0 ? identity_of_status(status) : file_identity{};
}

folder_identity identity_of_folder(const std::string& folder)
{
    struct stat status = {};
    if (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return {};
    return {true, std::to_string(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

disk_identity disk_under(const std::string& folder)
{
#ifdef __linux__
    struct stat status = {};
    if (stat(folder.c_str(), &status) != 0)
        return {};
    return usb_disk_identity("", major(status.st_dev), minor(status.st_dev));
#else
    (void)folder;
    return {};
#endif
}

file_identity identity_of(const appending_file& file)
{
    struct stat status = {};
    return file.handle != -1 && fstat(static_cast<int>(file.handle), &status) == 0
               ? identity_of_status(status)
               : file_identity{};
}
