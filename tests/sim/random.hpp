// The simulator's random numbers: xoshiro256** seeded through splitmix64, so that a seed and a run
// number draw the same run on every machine and compiler.
#pragma once

#include <algorithm>
#include <cstdint>

struct random_source {
    std::uint64_t state[4] = {};
};

inline std::uint64_t splitmix64(std::uint64_t& x)
{
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
}

// The numbers of run `run` of seed `seed`: each run its own stream, drawn apart from the others.
inline random_source seeded(std::uint64_t seed, std::uint64_t run)
{
    std::uint64_t x = seed ^ (run * 0xd1b54a32d192ed03ULL);
    random_source r;
    std::ranges::generate(r.state, [&x] { return splitmix64(x); });
    return r;
}

inline std::uint64_t rotl(std::uint64_t x, unsigned k)
{
    return (x << k) | (x >> (64U - k));
}

inline std::uint64_t next(random_source& r)
{
    std::uint64_t* s = r.state;
    const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17U;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

// A number from `low` to `high`, both included.
inline std::uint64_t between(random_source& r, std::uint64_t low, std::uint64_t high)
{
    return low + next(r) % (high - low + 1);
}

// True `percent` times in a hundred.
inline bool chance(random_source& r, unsigned percent)
{
    return next(r) % 100 < percent;
}
