// The messages hexsend prints: formatted here, and written to standard output or standard error
// as the system takes text (write_text). A write that fails is dropped: the status tells the rest.
#pragma once

#include "files.hpp"

#include <cstdio>
#include <string>
#include <string_view>

// The values formatted as std::snprintf formats them, whatever their length.
template <typename... value_types> std::string formatted(const char* pattern, value_types... values)
{
    if constexpr (sizeof...(values) == 0) {
        return pattern;
    } else {
        const int size = std::snprintf(nullptr, 0, pattern, values...);
        if (size <= 0)
            return {};
        std::string text(static_cast<std::size_t>(size) + 1, '\0');
        std::snprintf(text.data(), text.size(), pattern, values...);
        text.pop_back();
        return text;
    }
}

// A message on standard output.
inline void print_text(std::string_view text)
{
    write_text(stdout, text);
}

template <typename... value_types> void print(const char* pattern, value_types... values)
{
    print_text(formatted(pattern, values...));
}

// A line on standard output, its line end added.
inline void print_line(std::string_view line)
{
    print_text(std::string(line) + '\n');
}

// A message on standard error, once what standard output holds is written.
template <typename... value_types> void print_error(const char* pattern, value_types... values)
{
    std::fflush(stdout);
    write_text(stderr, formatted(pattern, values...));
}
