// chunk_only: hexsend's chunking alone, for the benchmarks: writes every chunk of a source into
// the chunk file of the working folder, one after the other, and runs no command.
#include "chunking.hpp"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: chunk_only SOURCE\n", stderr);
        return 2;
    }
    source_stream source;
    source.file = std::fopen(argv[1], "r");
    if (source.file == nullptr) {
        std::fprintf(stderr, "chunk_only: cannot open %s\n", argv[1]);
        return 1;
    }
    chunk_result result = chunk_result::record_limit;
    while (result == chunk_result::record_limit)
        result = fill_chunk(source);
    std::fclose(source.file);
    return result == chunk_result::write_failed ? 1 : 0;
}
