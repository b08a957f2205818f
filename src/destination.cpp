// Destination commands. The destination is touched only through the command interpreter, but for
// the read-only looks at the staged copy and the fail file.
#include "destination.hpp"

#include "characters.hpp"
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
folder_look nearest_parent(board_world& world, const std::string& folder)
{
    std::error_code error;
    std::filesystem::path path =
        std::filesystem::absolute(file_system_path(folder), error).lexically_normal();
    while (!error && path.has_relative_path()) {
        path = path.parent_path();
        const folder_look look = world.look_at_folder(name_of(path));
        if (look.state == folder_state::there)
            return look;
    }
    return {};
}

// What the ready file says: the board took the chunk when it is there, as a file.
board_answer ready_answer(board_world& world, const destination& to, board_report& report)
{
    switch (file_kind_at(world, to.ready_path)) {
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
    for (const std::string_view name : files.fail_files)
        to.fail_paths.push_back(std::string(prefix) + std::string(name));
    if (!files.ready_file.empty())
        to.ready_path = std::string(prefix) + std::string(files.ready_file);
    to.folder = what_prefix_names(prefix) == prefix_names::nothing ? std::string(prefix)
                                                                   : std::string(folder_of(prefix));
    return to;
}

void hold_folder(board_world& world, destination& to)
{
    to.held = world.look_at_folder(to.folder);
    if (to.held.state != folder_state::there) {
        to.held = {};
        to.parent = nearest_parent(world, to.folder);
    }
    to.was_mount_point = to.held.mount_point;
}

bool folder_still_there(board_world& world, const destination& to)
{
    return to.held.state != folder_state::there ||
           same_disk(to.held, world.look_at_folder(to.folder));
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

board_answer look_for_answer(board_world& world, destination& to, board_report& report)
{
    const folder_look before = world.look_at_folder(to.folder);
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
        return bare && file_kind_at(world, to.staged_copy) != file_kind::absent
                   ? board_answer::landed_beside
                   : board_answer::none;
    }
    if (!same_disk(to.held, before))
        to.seen_away = true; // back on another file system or disk: it went away in between
    if (to.kept_refusal && !to.seen_away)
        return board_answer::none; // what it shows is still its answer to the last file
    report = board_failure(world, to);
    board_answer answer = board_answer::none;
    if (report.kind == file_kind::regular)
        answer = board_answer::refused;
    else if (report.kind == file_kind::other)
        answer = board_answer::not_a_file;
    else if (to.ready_path.empty())
        answer = to.seen_away && world.is_missing(to.staged_copy) ? board_answer::took
                                                                  : board_answer::none;
    else
        answer = ready_answer(world, to, report);
    if (answer == board_answer::none)
        return answer;
    const folder_look after = world.look_at_folder(to.folder);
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
    return (a.identity.there && a.identity == b.identity) ||
           same_file(a.staged_copy, b.staged_copy);
}

prefix_names what_prefix_names(std::string_view prefix)
{
    if (ends_with_separator(prefix))
        return prefix_names::folder_files;
    std::error_code error;
    switch (std::filesystem::status(file_system_path(prefix), error).type()) {
    case std::filesystem::file_type::directory:
        return prefix_names::folder;
    case std::filesystem::file_type::none:
    case std::filesystem::file_type::not_found:
        return prefix_names::nothing;
    default:
        return prefix_names::other;
    }
}

bool names_folder_without_separator(std::string_view prefix)
{
    return what_prefix_names(prefix) == prefix_names::folder;
}

std::string copy_inside_folder(std::string_view prefix)
{
    return std::string(prefix) + native_separator + chunk_file_name;
}

std::string staged_copy_path(std::string_view prefix)
{
    return std::string(prefix) + chunk_file_name;
}

file_kind file_kind_at(board_world& world, const std::string& path)
{
    return world.probe_file(path).kind;
}

board_report board_failure(board_world& world, const destination& to)
{
    constexpr std::size_t longest = 200;
    for (const std::string& path : to.fail_paths) {
        const file_probe probe = world.probe_file(path);
        board_report report{probe.kind, path, ""};
        if (probe.kind == file_kind::absent)
            continue;
        if (probe.kind != file_kind::regular)
            return report;
        const std::string& first = probe.first_line;
        if (!first.empty() && first == world.first_record_of_chunk())
            report.line = path.substr(to.prefix.size());
        else
            report.line = shown_safely(std::string_view(first).substr(0, longest));
        return report;
    }
    return {};
}
