// The destinations of a run and the rules of a board's answer, all read through the world: the
// destination is touched only through the copies and removals it starts, and its looks.
#include "run/destination.hpp"

#include "image/chunking.hpp"
#include "system/shell.hpp"
#include "system/text_format.hpp"

namespace
{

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

// What the board's fail files say, read now: refused, a path that is not a file, or nothing.
board_answer fail_file_answer(board_world& world, const destination& to, board_report& report)
{
    report = board_failure(world, to);
    if (report.kind == file_kind::regular)
        return board_answer::refused;
    if (report.kind == file_kind::other)
        return board_answer::not_a_file;
    return board_answer::none;
}

// What the files of a board that is there say: its fail files first; then its ready file, which
// counts only once no fail file is there after it (a board that makes its fail file beside the
// ready file may make it between the two reads); without a ready file, the staged copy's absence
// once the board was seen away.
board_answer answer_of_files(board_world& world, const destination& to, board_report& report)
{
    const board_answer failed = fail_file_answer(world, to, report);
    if (failed != board_answer::none)
        return failed;
    if (to.ready_path.empty())
        return to.standing.seen_away && world.is_missing(to.staged_copy) ? board_answer::took
                                                                         : board_answer::none;
    const board_answer ready = ready_answer(world, to, report);
    if (ready != board_answer::took)
        return ready;
    const board_answer failed_after = fail_file_answer(world, to, report);
    return failed_after != board_answer::none ? failed_after : board_answer::took;
}

} // namespace

destination destination_at(std::string_view prefix, prefix_names named, const board_files& files)
{
    destination to;
    to.prefix = prefix;
    to.found_at = prefix;
    to.staged_copy = staged_copy_path(prefix);
    for (const std::string_view name : files.fail_files)
        to.fail_paths.push_back(std::string(prefix) + std::string(name));
    if (!files.ready_file.empty())
        to.ready_path = std::string(prefix) + std::string(files.ready_file);
    to.folder =
        named == prefix_names::nothing ? std::string(prefix) : std::string(folder_of(prefix));
    return to;
}

void hold_folder(board_world& world, destination& to)
{
    to.standing.held = world.look_at_folder(to.folder);
    if (to.standing.held.state != folder_state::there) {
        to.standing.held = {};
        to.standing.parent = world.look_at_nearest_parent(to.folder);
    }
    to.standing.was_mount_point = to.standing.held.mount_point;
}

bool folder_still_there(board_world& world, const destination& to)
{
    return to.standing.held.state != folder_state::there ||
           same_disk(to.standing.held, world.look_at_folder(to.folder));
}

bool board_is_there(const destination& to, const folder_look& look)
{
    return look.state == folder_state::there &&
           (!to.standing.was_mount_point || look.mount_point) &&
           (!to.standing.held.on_disk || look.on_disk);
}

bool same_disk(const folder_look& held, const folder_look& look)
{
    return look.state == folder_state::there && look.device == held.device &&
           (!held.on_disk || (look.on_disk && look.disk_sequence == held.disk_sequence));
}

board_answer look_for_answer(board_world& world, destination& to, board_report& report)
{
    const folder_look before = world.look_at_folder(to.folder);
    if (to.standing.held.state != folder_state::there) {
        // A board plugged in after the start: its folder, once mounted, is on a file system of
        // its own. (A folder made before its mount is not the board yet.)
        if (before.state != folder_state::there ||
            (to.standing.parent.state == folder_state::there &&
             before.device == to.standing.parent.device))
            return board_answer::none;
        to.standing.held = before;
        to.standing.was_mount_point = before.mount_point;
        return board_answer::there;
    }
    if (!board_is_there(to, before)) {
        to.standing.seen_away = true;
        // A mount point's folder bare: what is in it is on the machine's own disk.
        const bool bare = before.state == folder_state::there && to.standing.was_mount_point &&
                          !before.mount_point;
        return bare && file_kind_at(world, to.staged_copy) != file_kind::absent
                   ? board_answer::landed_beside
                   : board_answer::none;
    }
    if (!same_disk(to.standing.held, before))
        to.standing.seen_away =
            true; // back on another file system or disk: it went away in between
    if (to.standing.kept_refusal && !to.standing.seen_away)
        return board_answer::none; // what it shows is still its answer to the last file
    const board_answer answer = answer_of_files(world, to, report);
    if (answer == board_answer::none)
        return answer;
    const folder_look after = world.look_at_folder(to.folder);
    if (!board_is_there(to, after) || !same_disk(before, after))
        return board_answer::none;
    to.standing.held = after;
    to.standing.kept_refusal = false;
    return answer;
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
        if (!first.empty() && first == world.first_record_of_chunk(to))
            report.line = path.substr(to.prefix.size());
        else
            report.line = shown_safely(std::string_view(first).substr(0, longest));
        return report;
    }
    return {};
}
