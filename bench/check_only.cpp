// check_only: hexsend's image check alone, for the benchmarks and the agreement test with srecord:
// checks a source as `hexsend --check` does (check_file, then check_end) and prints the message
// of a refused image. Exits 0 for a valid image, 3 for a refused one, 1 when it can't be read.
#include "image/image_check.hpp"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("usage: check_only SOURCE\n", stderr);
        return 2;
    }
    std::FILE* const file = std::fopen(argv[1], "r");
    if (file == nullptr) {
        std::fprintf(stderr, "check_only: cannot open %s\n", argv[1]);
        return 1;
    }
    image_check check;
    const bool read = check_file(file, check);
    std::fclose(file);
    if (!read) {
        std::fprintf(stderr, "check_only: cannot read %s\n", argv[1]);
        return 1;
    }
    check_end(check);
    if (!check_failed(check))
        return 0;
    std::puts(check_message(check, argv[1]).c_str());
    return 3;
}
