// Destination commands. The destination is touched only through the command interpreter, but for
// the read-only probe of the staged copy.
#include "destination.hpp"

#include "chunking.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace
{

// Runs a command line, shown first on standard error as "+ LINE" when the run is verbose.
command_status run(const destination& to, const std::string& line)
{
    if (to.verbose) {
        std::fflush(stdout);
        std::fprintf(stderr, "+ %s\n", line.c_str());
    }
    return run_command(line);
}

} // namespace

bool destination_allowed(std::string_view prefix)
{
    return prefix_allowed(prefix);
}

bool names_folder_without_separator(std::string_view prefix)
{
    std::error_code error;
    return !ends_with_separator(prefix) &&
           std::filesystem::is_directory(std::filesystem::path(prefix), error);
}

std::string copy_inside_folder(std::string_view prefix)
{
    return std::string(prefix) + native_separator + chunk_file_name;
}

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

bool board_failure(const destination& to, std::string& line)
{
    constexpr std::size_t longest = 200;
    if (to.fail_file.empty())
        return false;
    const std::string path = std::string(to.prefix) + std::string(to.fail_file);
    std::FILE* const probe = std::fopen(path.c_str(), "rb");
    if (probe == nullptr)
        return false;
    // One character more than is shown, so that the CR of a CR LF line end can go.
    line.clear();
    for (int c = std::fgetc(probe); c != EOF && c != '\n' && line.size() <= longest;
         c = std::fgetc(probe))
        line += static_cast<char>(c);
    std::fclose(probe);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    line.resize(std::min(line.size(), longest));
    std::ranges::replace_if(
        line, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    return true;
}

std::string send_line(std::string_view prefix)
{
    return send_command(chunk_file_name, prefix);
}

std::string remove_line(std::string_view prefix)
{
    return remove_command(staged_copy_path(prefix));
}

command_status send_chunk(const destination& to)
{
    std::puts("envoi de fichier");
    const std::string line = send_line(to.prefix);
    std::puts("attente fin de transfert");
    return run(to, line);
}

command_status remove_staged_copy(const destination& to)
{
    std::puts("effacement de fichier");
    return run(to, remove_line(to.prefix));
}
