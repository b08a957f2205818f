// Text formatted as printf formats it, into a string: no output of its own.
#pragma once

#include <cstdio>
#include <string>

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
