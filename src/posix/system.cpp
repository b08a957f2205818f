// The system calls on POSIX systems: /bin/sh run from a fork, stat and a non-blocking open, the
// disk's entry in sysfs, flock, read(2), ftruncate, the terminal's ioctl, libcrypto's SHA-256 and
// the log's file.
#include "system.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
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
    if (status == -1)
        return command_status::failure;
    if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT))
        return command_status::interrupted;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? command_status::success
                                                         : command_status::failure;
}

// /bin/sh -c LINE in a child process of its own; -1 when none could be made. The child comes from
// a plain fork: glibc's system() spawns it with hexsend suspended in its place until it has started
// the shell, which doubles the context switches and moves the processes of every command between
// processors (a fifth of a whole run, measured on a virtual machine).
pid_t start_shell(const std::string& line, const struct sigaction& interrupt,
                  const struct sigaction& quit)
{
    const pid_t child = fork();
    if (child == 0) {
        sigaction(SIGINT, &interrupt, nullptr);
        sigaction(SIGQUIT, &quit, nullptr);
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

int wait_for(pid_t child)
{
    int status = -1;
    if (child > 0) {
        while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
        }
    }
    return status;
}

} // namespace

std::vector<command_status> run_commands(const std::vector<std::string>& lines)
{
    std::fflush(stdout);
    std::vector<command_status> statuses;
    statuses.reserve(lines.size());
    // As system() does, SIGINT and SIGQUIT are ignored while the commands run, so that a Ctrl-C
    // stops the commands and hexsend then sees how each ended.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction interrupt_before = {};
    struct sigaction quit_before = {};
    sigaction(SIGINT, &ignore, &interrupt_before);
    sigaction(SIGQUIT, &ignore, &quit_before);
    std::vector<pid_t> children;
    children.reserve(lines.size());
    std::ranges::transform(lines, std::back_inserter(children), [&](const std::string& line) {
        return start_shell(line, interrupt_before, quit_before);
    });
    std::ranges::transform(children, std::back_inserter(statuses),
                           [](pid_t child) { return status_of(wait_for(child)); });
    sigaction(SIGINT, &interrupt_before, nullptr);
    sigaction(SIGQUIT, &quit_before, nullptr);
    return statuses;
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
// entry, and the diskseq of its disk (a partition's is its parent disk's).
void look_at_disk(dev_t device, folder_look& look)
{
#ifdef __linux__
    const std::string entry =
        "/sys/dev/block/" + std::to_string(major(device)) + ':' + std::to_string(minor(device));
    struct stat status = {};
    look.on_disk = stat(entry.c_str(), &status) == 0;
    if (!look.on_disk)
        return;
    for (const char* name : {"/diskseq", "/../diskseq"}) {
        std::FILE* file = open_file(entry + name, "rb");
        if (file == nullptr)
            continue;
        char text[32] = {};
        if (std::fgets(text, sizeof text, file) != nullptr)
            look.disk_sequence = std::strtoull(text, nullptr, 10);
        std::fclose(file);
        return;
    }
#else
    (void)device;
    (void)look;
#endif
}

} // namespace

folder_look look_at_folder(const std::string& folder)
{
    struct stat status = {};
    if (stat(folder.c_str(), &status) != 0)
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
    struct stat parent = {};
    if (!listed || stat((folder + "/..").c_str(), &parent) != 0)
        return {folder_state::failing};
    folder_look look{folder_state::there, static_cast<std::uint64_t>(status.st_dev),
                     status.st_dev != parent.st_dev || status.st_ino == parent.st_ino};
    look_at_disk(status.st_dev, look);
    return look;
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
    for (;;) {
        const ssize_t got = read(fileno(file), into, size);
        if (got >= 0 || errno != EINTR)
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

// libcrypto's calls that a hash makes, found in the library when a hash starts: linked in, the
// library would cost every run, most of them without a log, 1.4 MiB of memory for its symbols and
// relocations.
struct sha256_state {
    void* library = nullptr;
    EVP_MD_CTX* context = nullptr;
    void (*free_context)(EVP_MD_CTX*) = nullptr;
    int (*update)(EVP_MD_CTX*, const void*, std::size_t) = nullptr;
    int (*final)(EVP_MD_CTX*, unsigned char*, unsigned int*) = nullptr;
};

namespace
{

// The function `name` of the library, as the type `call`; nullptr when it has none.
template <typename call> call library_call(void* library, const char* name)
{
    return reinterpret_cast<call>(dlsym(library, name));
}

} // namespace

void free_sha256_state(sha256_state* state)
{
    if (state == nullptr)
        return;
    if (state->context != nullptr)
        state->free_context(state->context);
    if (state->library != nullptr)
        dlclose(state->library);
    delete state;
}

sha256_hash start_sha256()
{
    sha256_hash hash;
    hash.state.reset(new sha256_state);
    sha256_state& state = *hash.state;
    state.library = dlopen(HEXSEND_LIBCRYPTO, RTLD_NOW | RTLD_LOCAL);
    if (state.library == nullptr) {
        hash.state.reset();
        return hash;
    }
    const auto new_context = library_call<EVP_MD_CTX* (*)()>(state.library, "EVP_MD_CTX_new");
    const auto sha256 = library_call<const EVP_MD* (*)()>(state.library, "EVP_sha256");
    const auto init = library_call<int (*)(EVP_MD_CTX*, const EVP_MD*, ENGINE*)>(
        state.library, "EVP_DigestInit_ex");
    state.free_context = library_call<void (*)(EVP_MD_CTX*)>(state.library, "EVP_MD_CTX_free");
    state.update = library_call<int (*)(EVP_MD_CTX*, const void*, std::size_t)>(state.library,
                                                                                "EVP_DigestUpdate");
    state.final = library_call<int (*)(EVP_MD_CTX*, unsigned char*, unsigned int*)>(
        state.library, "EVP_DigestFinal_ex");
    if (new_context == nullptr || sha256 == nullptr || init == nullptr ||
        state.free_context == nullptr || state.update == nullptr || state.final == nullptr) {
        hash.state.reset();
        return hash;
    }
    state.context = new_context();
    if (state.context == nullptr || init(state.context, sha256(), nullptr) != 1)
        hash.state.reset();
    return hash;
}

void add_to_sha256(sha256_hash& hash, std::string_view bytes)
{
    if (hash.state != nullptr &&
        hash.state->update(hash.state->context, bytes.data(), bytes.size()) != 1)
        hash.state.reset();
}

std::string finish_sha256(sha256_hash& hash)
{
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int size = 0;
    const bool finished =
        hash.state != nullptr && hash.state->final(hash.state->context, digest, &size) == 1;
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
    const int descriptor =
        open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (descriptor == -1)
        return false;
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(descriptor);
        return false;
    }
    file.handle = descriptor;
    return true;
}

bool append_to_file(appending_file& file, std::string_view header, std::string_view text)
{
    if (file.handle == -1)
        return false;
    const int descriptor = static_cast<int>(file.handle);
    int locked = -1;
    while ((locked = flock(descriptor, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat status = {};
    bool appended = fstat(descriptor, &status) == 0;
    if (appended) {
        const std::string whole =
            (status.st_size == 0 ? std::string(header) : std::string()) + std::string(text);
        appended = write_whole(descriptor, whole) && fsync(descriptor) == 0;
    }
    if (locked == 0)
        flock(descriptor, LOCK_UN);
    return appended;
}

void close_appending_file(appending_file& file)
{
    if (file.handle != -1)
        close(static_cast<int>(file.handle));
    file.handle = -1;
}
