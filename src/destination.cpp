// Destination commands. The destination is touched only through the command interpreter, but for
// the read-only looks at the staged copy and the fail file.
#include "destination.hpp"

#include "chunking.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace
{

// The path made absolute and resolved as far as it exists: the same file gives the same path,
// whether or not it exists yet (a relative path that names nothing that exists would stay relative
// without std::filesystem::absolute first).
std::filesystem::path resolved(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error)
        return path;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, error);
    return error ? absolute.lexically_normal() : canonical;
}

bool same_file(const std::string& a, const std::string& b)
{
    std::error_code error;
    return std::filesystem::equivalent(a, b, error) || resolved(a) == resolved(b);
}

} // namespace

destination make_destination(std::string_view prefix, std::string_view fail_file)
{
    destination to;
    to.prefix = prefix;
    to.staged_copy = staged_copy_path(prefix);
    if (!fail_file.empty())
        to.fail_path = std::string(prefix) + std::string(fail_file);
    to.send_line = send_line(prefix);
    to.remove_line = remove_line(prefix);
    return to;
}

bool destination_allowed(std::string_view prefix)
{
    return prefix_allowed(prefix);
}

bool is_working_folder(const destination& to)
{
    // A folder named without its separator gets the copy inside it, whatever the staged copy's
    // path says.
    return same_file(to.staged_copy, chunk_file_name) ||
           (names_folder_without_separator(to.prefix) &&
            same_file(copy_inside_folder(to.prefix), chunk_file_name));
}

bool same_place(const destination& a, const destination& b)
{
    return same_file(a.staged_copy, b.staged_copy);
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

file_kind staged_copy_kind(const destination& to)
{
    std::FILE* probe = nullptr;
    const file_kind kind = open_if_regular(to.staged_copy, probe);
    if (probe != nullptr)
        std::fclose(probe);
    return kind;
}

file_kind board_failure(const destination& to, std::string& line)
{
    constexpr std::size_t longest = 200;
    if (to.fail_path.empty())
        return file_kind::absent;
    std::FILE* probe = nullptr;
    const file_kind kind = open_if_regular(to.fail_path, probe);
    if (probe == nullptr)
        return kind;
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
    return file_kind::regular;
}

std::string send_line(std::string_view prefix)
{
    return send_command(chunk_file_name, prefix);
}

std::string remove_line(std::string_view prefix)
{
    return remove_command(staged_copy_path(prefix));
}
