// The characters of a source as the chunking and the image check both read them: white space as
// the C locale has it, and eight characters taken as one word.
#pragma once

#include <cstdint>

// White space as the C locale has it: blank, tab, line feed, vertical tab, form feed, return.
inline bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The eight characters at `at` as one number, the first of them in its lowest byte.
inline std::uint64_t load_word(const char* at)
{
    const auto byte = [at](unsigned i) {
        return std::uint64_t{static_cast<unsigned char>(at[i])} << (8U * i);
    };
    return byte(0) | byte(1) | byte(2) | byte(3) | byte(4) | byte(5) | byte(6) | byte(7);
}
