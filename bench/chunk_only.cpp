// chunk_only: hexsend's chunking alone, for the benchmarks: writes every chunk of a source into
// the chunk file of the working folder, one after the other, and runs no command. With TIMES, it
// does so TIMES times over, each time as a run would, so that the chunking of a small source can
// be timed without the start of the process weighing on it.
#include "image/chunking.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace
{

bool chunk_source(const char* name)
{
    source_stream source;
    source.file = std::fopen(name, "r");
    if (source.file == nullptr) {
        std::fprintf(stderr, "chunk_only: cannot open %s\n", name);
        return false;
    }
    chunk_result result = chunk_result::record_limit;
    while (result == chunk_result::record_limit)
        result = fill_chunk(source);
    std::fclose(source.file);
    return result != chunk_result::write_failed;
}

// A count of at least one, in decimal.
bool parse_times(const char* text, unsigned& times)
{
    const char* const end = text + std::strlen(text);
    const auto [rest, error] = std::from_chars(text, end, times);
    return error == std::errc() && rest == end && times > 0;
}

} // namespace

int main(int argc, char** argv)
{
    unsigned times = 1;
    if (argc < 2 || argc > 3 || (argc == 3 && !parse_times(argv[2], times))) {
        std::fputs("usage: chunk_only SOURCE [TIMES]\n", stderr);
        return 2;
    }
    for (unsigned i = 0; i < times; ++i) {
        if (!chunk_source(argv[1]))
            return 1;
    }
    return 0;
}
