// command_lines: prints the send line and the remove line that hexsend runs for a destination
// prefix, one per line, so that the benchmarks' shell script runs exactly the same commands.
#include "cli/targets.hpp"
#include "world/system_world.hpp"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2 || !destination_allowed(argv[1])) {
        std::fputs("usage: command_lines PREFIX\n", stderr);
        return 2;
    }
    std::printf("%s\n%s\n", send_line(argv[1]).c_str(), remove_line(argv[1]).c_str());
    return 0;
}
