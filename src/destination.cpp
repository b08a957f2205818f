// Destination commands. The destination is touched only through the command interpreter, but for
// the read-only probe of the staged copy.
#include "destination.hpp"

#include "chunking.hpp"

#include <cstdio>

std::string staged_copy_path(std::string_view prefix)
{
    return std::string(prefix) + chunk_file_name;
}

bool staged_copy_exists(std::string_view prefix)
{
    std::FILE* const probe = std::fopen(staged_copy_path(prefix).c_str(), "r");
    if (probe == nullptr)
        return false;
    std::fclose(probe);
    return true;
}

command_status send_chunk(std::string_view prefix)
{
    std::puts("envoi de fichier");
    const std::string line = send_command(prefix);
    std::puts("attente fin de transfert");
    return run_command(line);
}

command_status remove_staged_copy(std::string_view prefix)
{
    std::puts("effacement de fichier");
    return run_command(remove_command(staged_copy_path(prefix)));
}
