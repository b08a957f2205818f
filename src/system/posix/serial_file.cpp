// The file of serial numbers on POSIX systems: read by its name, its numbers taken under flock on
// NAME.lock, the next one written to a new file that is flushed and renamed over it.
#include "system/serial_file.hpp"

#include "system/stop_signal.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// More than any line of two numbers and their blanks holds.
constexpr std::size_t longest_file = 256;

// A descriptor closed when it goes.
class descriptor
{
  public:
    explicit descriptor(int value) : value_(value) {}
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    descriptor(descriptor&&) = delete;
    descriptor& operator=(descriptor&&) = delete;
    ~descriptor()
    {
        if (value_ != -1)
            close(value_);
    }
    [[nodiscard]] int get() const { return value_; }
    // Closes it, and tells whether the close went well.
    bool close_now()
    {
        const int value = value_;
        value_ = -1;
        return close(value) == 0;
    }

  private:
    int value_;
};

bool write_whole(int to, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = write(to, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// The folder that holds the file at `name`: what comes before its last separator, or ".".
std::string folder_of_name(const std::string& name)
{
    const std::size_t slash = name.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

// Writes the line to a new file beside `name`, flushes it, renames it over `name` and flushes the
// folder.
bool replace_file(const std::string& name, const std::string& line)
{
    const std::string fresh = name + ".new";
    descriptor out(open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (out.get() == -1)
        return false;
    if (!write_whole(out.get(), line) || fsync(out.get()) != 0 || !out.close_now() ||
        rename(fresh.c_str(), name.c_str()) != 0) {
        unlink(fresh.c_str());
        return false;
    }
    descriptor folder(open(folder_of_name(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.get() != -1 && fsync(folder.get()) == 0;
}

} // namespace

std::optional<serial_line> read_serial_file(const char* name)
{
    descriptor in(open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status = {};
    if (in.get() == -1 || fstat(in.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    std::array<char, longest_file + 1> text{};
    std::size_t size = 0;
    while (size < text.size()) {
        const ssize_t got = read(in.get(), text.data() + size, text.size() - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        size += static_cast<std::size_t>(got);
    }
    if (size > longest_file)
        return std::nullopt;
    return parse_serial_line({text.data(), size});
}

serial_reservation reserve_serial_numbers(const char* name, std::uint64_t count, std::uint64_t most,
                                          std::uint64_t& first)
{
    const std::string lock_name = std::string(name) + ".lock";
    descriptor lock(open(lock_name.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
    if (lock.get() == -1)
        return serial_reservation::invalid;
    // Awaited a few milliseconds at a time, so that a stop signal ends the wait.
    while (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            return serial_reservation::invalid;
        if (stop_requested())
            return serial_reservation::stopped;
        sleep_unless_stopped(std::chrono::milliseconds(5));
    }
    const std::optional<serial_line> line = read_serial_file(name);
    if (!line)
        return serial_reservation::invalid;
    if (!serial_numbers_left(*line, count, most))
        return serial_reservation::run_out;
    if (!replace_file(name, serial_line_text(*line, line->next + count)))
        return serial_reservation::invalid;
    first = line->next;
    return serial_reservation::reserved;
}
