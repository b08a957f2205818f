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
    const std::filesystem::path absolute = std::filesystem::absolute(file_system_path(path), error);
    if (error)
        return file_system_path(path);
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, error);
    return error ? absolute.lexically_normal() : canonical;
}

// Two paths name one file when the system finds them the same file, or, for files that need not
// be there yet, when their resolved paths are one name to the file system (on Windows, whatever
// their case).
bool same_file(const std::string& a, const std::string& b)
{
    std::error_code error;
    return std::filesystem::equivalent(file_system_path(a), file_system_path(b), error) ||
           same_name(name_of(resolved(a)), name_of(resolved(b)));
}

// The folder's nearest parent that is there, as a look finds it (absent when none is).
folder_look nearest_parent(const std::string& folder)
{
    std::error_code error;
    std::filesystem::path path =
        std::filesystem::absolute(file_system_path(folder), error).lexically_normal();
    while (!error && path.has_relative_path()) {
        path = path.parent_path();
        const folder_look look = look_at_folder(name_of(path));
        if (look.state == folder_state::there)
            return look;
    }
    return {};
}

// The first line of a file, its line end left out, read up to a bound that no record of a chunk
// this tool compares it with is expected to reach.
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

// The first record of the chunk last written, as the chunk file holds it.
std::string first_record_of_chunk()
{
    std::FILE* chunk = open_file(chunk_file_name, "rb");
    if (chunk == nullptr)
        return "";
    std::string record = first_line(chunk);
    std::fclose(chunk);
    return record;
}

// A line as a message can show it: at most `longest` characters, each control character as '?'.
std::string shown_safely(std::string line, std::size_t longest)
{
    line.resize(std::min(line.size(), longest));
    std::ranges::replace_if(
        line, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    return line;
}

// What the ready file says: the board took the chunk when it is there, as a file.
board_answer ready_answer(const destination& to, board_report& report)
{
    switch (file_kind_at(to.ready_path)) {
    case file_kind::absent:
        return board_answer::none;
    case file_kind::regular:
        return board_answer::took;
    case file_kind::other:
        report = {file_kind::other, to.ready_path, ""};
        return board_answer::not_a_file;
    }
    return board_answer::none;
}

} // namespace

destination make_destination(std::string_view prefix, const board_files& files)
{
    destination to;
    to.prefix = prefix;
    to.found_at = prefix;
    to.staged_copy = staged_copy_path(prefix);
    for (const std::string_view name : files.fail_files) {
        to.fail_paths.push_back(std::string(prefix) + std::string(name));
        to.fail_remove_lines.push_back(remove_command(to.fail_paths.back()));
    }
    to.send_line = send_line(prefix);
    to.remove_line = remove_line(prefix);
    if (!files.ready_file.empty()) {
        to.ready_path = std::string(prefix) + std::string(files.ready_file);
        to.ready_remove_line = remove_command(to.ready_path);
    }
    to.folder = std::string(folder_of(prefix));
    return to;
}

void hold_folder(destination& to)
{
    to.held = look_at_folder(to.folder);
    if (to.held.state != folder_state::there) {
        to.held = {};
        to.parent = nearest_parent(to.folder);
    }
    to.was_mount_point = to.held.mount_point;
}

bool folder_still_there(const destination& to)
{
    return to.held.state != folder_state::there || same_disk(to.held, look_at_folder(to.folder));
}

bool board_is_there(const destination& to, const folder_look& look)
{
    return look.state == folder_state::there && (!to.was_mount_point || look.mount_point) &&
           (!to.held.on_disk || look.on_disk);
}

bool same_disk(const folder_look& held, const folder_look& look)
{
    return look.state == folder_state::there && look.device == held.device &&
           (!held.on_disk || (look.on_disk && look.disk_sequence == held.disk_sequence));
}

board_answer look_for_answer(destination& to, board_report& report)
{
    const folder_look before = look_at_folder(to.folder);
    if (to.held.state != folder_state::there) {
        // A board plugged in after the start: its folder, once mounted, is on a file system of
        // its own. (A folder made before its mount is not the board yet.)
        if (before.state != folder_state::there ||
            (to.parent.state == folder_state::there && before.device == to.parent.device))
            return board_answer::none;
        to.held = before;
        to.was_mount_point = before.mount_point;
        return board_answer::there;
    }
    if (!board_is_there(to, before)) {
        to.seen_away = true;
        // A mount point's folder bare: what is in it is on the machine's own disk.
        const bool bare =
            before.state == folder_state::there && to.was_mount_point && !before.mount_point;
        return bare && file_kind_at(to.staged_copy) != file_kind::absent
                   ? board_answer::landed_beside
                   : board_answer::none;
    }
    if (!same_disk(to.held, before))
        to.seen_away = true; // back on another file system or disk: it went away in between
    if (to.kept_refusal && !to.seen_away)
        return board_answer::none; // what it shows is still its answer to the last file
    report = board_failure(to);
    board_answer answer = board_answer::none;
    if (report.kind == file_kind::regular)
        answer = board_answer::refused;
    else if (report.kind == file_kind::other)
        answer = board_answer::not_a_file;
    else if (to.ready_path.empty())
        answer =
            to.seen_away && is_missing(to.staged_copy) ? board_answer::took : board_answer::none;
    else
        answer = ready_answer(to, report);
    if (answer == board_answer::none)
        return answer;
    const folder_look after = look_at_folder(to.folder);
    if (!board_is_there(to, after) || !same_disk(before, after))
        return board_answer::none;
    to.held = after;
    to.kept_refusal = false;
    return answer;
}

bool destination_allowed(std::string_view prefix)
{
    return can_be_name(prefix) && prefix_allowed(prefix);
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
           std::filesystem::is_directory(file_system_path(prefix), error);
}

std::string copy_inside_folder(std::string_view prefix)
{
    return std::string(prefix) + native_separator + chunk_file_name;
}

std::string staged_copy_path(std::string_view prefix)
{
    return std::string(prefix) + chunk_file_name;
}

file_kind file_kind_at(const std::string& path)
{
    std::FILE* probe = nullptr;
    const file_kind kind = open_if_regular(path, probe);
    if (probe != nullptr)
        std::fclose(probe);
    return kind;
}

board_report board_failure(const destination& to)
{
    constexpr std::size_t longest = 200;
    for (const std::string& path : to.fail_paths) {
        std::FILE* probe = nullptr;
        board_report report{open_if_regular(path, probe), path, ""};
        if (probe == nullptr) {
            if (report.kind == file_kind::absent)
                continue;
            return report;
        }
        const std::string first = first_line(probe);
        std::fclose(probe);
        if (!first.empty() && first == first_record_of_chunk())
            report.line = path.substr(to.prefix.size());
        else
            report.line = shown_safely(first, longest);
        return report;
    }
    return {};
}

std::string send_line(std::string_view prefix)
{
    return send_command(chunk_file_name, prefix);
}

std::string remove_line(std::string_view prefix)
{
    return remove_command(staged_copy_path(prefix));
}
