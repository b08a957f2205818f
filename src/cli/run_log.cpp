// The production log's rows, their CSV fields and dates, and its file: opened once, checked against
// the chunk file, and appended to once per batch.
#include "cli/run_log.hpp"

#include "image/chunking.hpp"
#include "system/files.hpp"
#include "system/shell.hpp"
#include "system/text_files.hpp"
#include "system/windows/utf16.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <system_error>

namespace
{

// The seconds with two decimals, whatever the locale's decimal point.
std::string two_decimals(double seconds)
{
    std::array<char, 64> text{};
    const auto [end, error] =
        std::to_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed, 2);
    return error == std::errc() ? std::string(text.data(), end) : std::string();
}

// True when the file open at `path`, `open`, is the file at `other`: the same identity; or, with
// nothing at `other` yet, the same folder and the same name (see same_name), so that
// what the run makes at `other` would be the open file.
bool names_same_file(const std::string& path, const file_identity& open, const std::string& other)
{
    const file_identity there = identity_of(other);
    if (there.there)
        return there == open;
    const auto name = [](std::string_view whole) { return whole.substr(folder_of(whole).size()); };
    const file_identity folder = identity_of(std::string(folder_of(other)));
    return folder.there && folder == identity_of(std::string(folder_of(path))) &&
           same_name(name(path), name(other));
}

} // namespace

bool log_header_fits(const std::string& path, bool with_serial)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file_system_path(path), error);
    if (error || size <= text_file_mark.size())
        return true;
    std::string first = first_line_of(path);
    if (first.starts_with(text_file_mark))
        first.erase(0, text_file_mark.size());
    const std::string_view serial_header =
        serial_log_header.substr(0, serial_log_header.size() - 2);
    if (with_serial)
        return first == serial_header;
    return !first.ends_with(",serie");
}

std::string csv_field(std::string_view text)
{
    std::string shown = utf16::shown_utf8(text);
    const bool formula =
        !shown.empty() && std::string_view("=+-@").find(shown[0]) != std::string_view::npos;
    if (!formula && shown.find_first_of(",\"\r\n") == std::string::npos)
        return shown;
    std::string field = formula ? "\"'" : "\"";
    for (const char c : shown) {
        if (c == '"')
            field += '"';
        field += c;
    }
    field += '"';
    return field;
}

std::string utc_timestamp(std::time_t when)
{
    std::tm time = {};
    std::array<char, 32> text{};
    if (!utc_time(when, time) ||
        std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &time) == 0)
        return {};
    return text.data();
}

std::string log_line(const log_row& row)
{
    std::string line = csv_field(row.date);
    const auto add = [&line](std::string_view field) {
        line += ',';
        line += field;
    };
    add(std::to_string(row.batch));
    add(csv_field(row.destination));
    constexpr const char* results[] = {"ok", "echec", "interrompu"};
    const bool ok = row.result == board_result::ok;
    add(results[static_cast<int>(row.result)]);
    add(ok ? std::string() : std::to_string(row.failed_chunk));
    add(std::to_string(row.chunks));
    add(std::to_string(row.retries));
    add(two_decimals(row.seconds));
    add(csv_field(row.source));
    add(csv_field(row.sha256));
    if (row.with_serial)
        add(row.serial ? std::to_string(*row.serial) : std::string());
    line += "\r\n";
    return line;
}

bool open_log(const std::string& path, appending_file& log,
              const std::vector<std::string>& run_files)
{
    if (!open_for_appending(path, log))
        return false;
    // Compared once the log is open, and so there: a log named like a file the run has not made
    // yet is that file all the same.
    const file_identity open = identity_of(log);
    const bool refused = names_same_file(path, open, chunk_file_name) ||
                         std::ranges::any_of(run_files, [&path, &open](const std::string& file) {
                             return names_same_file(path, open, file);
                         });
    if (!refused)
        return true;
    const bool created = log.created;
    close_appending_file(log);
    std::error_code error;
    if (created)
        std::filesystem::remove(file_system_path(path), error);
    return false;
}

append_result append_rows(appending_file& log, const std::vector<log_row>& rows)
{
    if (rows.empty())
        return {true, 0};
    std::string text;
    for (const log_row& row : rows)
        text += log_line(row);
    // A new log starts as the system's text files for other programs do.
    const std::string_view header = rows.front().with_serial ? serial_log_header : log_header;
    return append_to_file(log, std::string(text_file_mark) + std::string(header), text);
}
