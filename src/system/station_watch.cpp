// What a station reads of standard input, on every system: the bytes read made into lines.
#include "system/station_watch.hpp"

namespace
{

// The longest start of a line kept: enough to tell q from anything else.
constexpr std::size_t kept_of_line = 16;

} // namespace

void station_watch::take(const char* bytes, std::size_t size, std::vector<std::string>& lines)
{
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != '\n') {
            if (pending_.size() < kept_of_line)
                pending_ += bytes[i];
            continue;
        }
        if (!pending_.empty() && pending_.back() == '\r')
            pending_.pop_back();
        lines.push_back(pending_);
        pending_.clear();
    }
}

void station_watch::end_input(std::vector<std::string>& lines)
{
    input_ended_ = true;
    if (!pending_.empty()) // a last line without its line end is still a line
        lines.push_back(pending_);
    pending_.clear();
}
