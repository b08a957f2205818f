// The characters of a source as the chunking and the image check both read them: white space as
// the C locale has it, eight characters taken as one word, and the instructions they are read with.
#pragma once

#include "system/text_format.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#ifdef __SSE2__
#include <immintrin.h>
#endif

// White space as the C locale has it: blank, tab, line feed, vertical tab, form feed, return.
inline bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// True when the record is the end record: its 8th and 9th characters are '0' and '1' (in a valid
// record, the type field 01).
inline bool is_end_record(std::string_view record)
{
    return record.size() >= 9 && record[7] == '0' && record[8] == '1';
}

// The eight characters at `at` as one number, the first of them in its lowest byte.
inline std::uint64_t load_word(const char* at)
{
    const auto byte = [at](unsigned i) {
        return std::uint64_t{static_cast<unsigned char>(at[i])} << (8U * i);
    };
    return byte(0) | byte(1) | byte(2) | byte(3) | byte(4) | byte(5) | byte(6) | byte(7);
}

// How the chunking and the image check read the characters of a source: with portable C++ that
// works on any processor, with the SSE2 instructions every x86-64 processor has, or with the AVX2
// ones of most of them (with the BMI ones that come with them). All give the same results;
// `scan_paths` lists those this build has, the fastest last, and scan_path_runs tells whether this
// processor has what one needs. (The image check reads with SSE2 on both x86 paths.)
enum class scan_path { portable, sse2, avx2 };

#ifdef __SSE2__
inline constexpr std::array scan_paths = {scan_path::portable, scan_path::sse2, scan_path::avx2};
#else
inline constexpr std::array scan_paths = {scan_path::portable};
#endif

inline bool scan_path_runs([[maybe_unused]] scan_path path)
{
#ifdef __SSE2__
    if (path == scan_path::avx2)
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
               __builtin_cpu_supports("bmi2");
#endif
    return true;
}

// The last of scan_paths that runs here: the one a source stream and an image check take unless
// told otherwise.
inline scan_path fastest_scan_path()
{
    return *std::ranges::find_if(scan_paths.rbegin(), scan_paths.rend(), scan_path_runs);
}

#ifdef __SSE2__
// A function that uses the AVX2 and BMI instructions, called only where
// scan_path_runs(scan_path::avx2).
#define HEXSEND_AVX2 __attribute__((target("avx2,bmi,bmi2")))

// The white space among 32 characters, as bytes of all ones, by a table of the low four bits:
// the one white space character with those bits, or 0xFF where there is none (and no character
// with the top bit set is white space: the table gives 0 for them).
HEXSEND_AVX2 inline __m256i avx2_white_space(__m256i chars)
{
    constexpr char none = -1;
    const __m256i by_low_bits =
        _mm256_setr_epi8(' ', none, none, none, none, none, none, none, none, '\t', '\n', '\v',
                         '\f', '\r', none, none, ' ', none, none, none, none, none, none, none,
                         none, '\t', '\n', '\v', '\f', '\r', none, none);
    return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(by_low_bits, chars), chars);
}

// One bit per byte of all ones among 32.
HEXSEND_AVX2 inline std::uint64_t avx2_bits(__m256i bytes)
{
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
}

HEXSEND_AVX2 inline __m256i avx2_load(const char* at)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}
#endif
