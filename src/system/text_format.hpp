// Text formatted as printf formats it, into a string, and shown safely (its control characters as
// '?'): no output of its own.
#pragma once

#include <algorithm>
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

// The control characters of ASCII: below the blank, and delete.
inline bool is_control(char c)
{
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

// The text as a message or a line can show it: each control character as '?', so that it is
// always one line, and it moves no terminal's cursor.
inline std::string shown_safely(std::string_view text)
{
    std::string shown(text);
    std::ranges::replace_if(shown, is_control, '?');
    return shown;
}
