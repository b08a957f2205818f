// The production log's rows, their CSV fields and dates, and its file: opened once, checked against
// the chunk file, and appended to once per batch.
#include "run_log.hpp"

#include "chunking.hpp"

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

} // namespace

std::string csv_field(std::string_view text)
{
    if (text.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(text);
    std::string field = "\"";
    for (const char c : text) {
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
    add(row.ok ? "ok" : "echec");
    add(row.ok ? std::string() : std::to_string(row.failed_chunk));
    add(std::to_string(row.chunks));
    add(std::to_string(row.retries));
    add(two_decimals(row.seconds));
    add(csv_field(row.source));
    add(csv_field(row.sha256));
    line += "\r\n";
    return line;
}

bool open_log(const std::string& path, appending_file& log)
{
    if (!open_for_appending(path, log))
        return false;
    // Compared once the log is open, and so there: a log named like a chunk file that is not
    // there yet is the chunk file all the same.
    std::error_code error;
    if (std::filesystem::equivalent(file_system_path(path), chunk_file_name, error)) {
        close_appending_file(log);
        return false;
    }
    return true;
}

bool append_rows(appending_file& log, const std::vector<log_row>& rows)
{
    if (rows.empty())
        return true;
    std::string text;
    for (const log_row& row : rows)
        text += log_line(row);
    // A new log starts as the system's text files for other programs do.
    return append_to_file(log, std::string(text_file_mark) + std::string(log_header), text);
}
