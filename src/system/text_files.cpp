// Lines read from files opened through the system's layer (never handed to a command line).
#include "system/text_files.hpp"

#include "system/files.hpp"

std::string first_line(std::FILE* file)
{
    constexpr std::size_t bound = std::size_t{64} * 1024;
    std::string line;
    for (int c = std::fgetc(file); c != EOF && c != '\n' && line.size() < bound;
         c = std::fgetc(file))
        line += static_cast<char>(c);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::string first_line_of(const std::string& path)
{
    std::FILE* const file = open_file(path, "rb");
    if (file == nullptr)
        return "";
    std::string line = first_line(file);
    std::fclose(file);
    return line;
}
