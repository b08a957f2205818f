// The messages hexsend prints: formatted here, and written to standard output or standard error
// as the system takes text (write_text). A write that fails is dropped: the status tells the rest.
#pragma once

#include "system/files.hpp"
#include "system/text_format.hpp"

#include <cstdio>
#include <string>
#include <string_view>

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
