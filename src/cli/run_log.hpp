// The production log: one CSV row (RFC 4180, in UTF-8, every line ending with CR LF) per board of
// each run, appended to a file that gets the header line first when it is new or empty (on Windows
// after the byte-order mark, text_file_mark).
#pragma once

#include "run/log_row.hpp"
#include "system/log_file.hpp"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

// The header line, with its CR LF.
inline constexpr std::string_view log_header =
    "date,lot,destination,resultat,morceau,morceaux,essais,secondes,source,sha256\r\n";

// The header line of a log of runs with serial numbers, with its CR LF.
inline constexpr std::string_view serial_log_header = "date,lot,destination,resultat,morceau,"
                                                      "morceaux,essais,secondes,source,sha256,"
                                                      "serie\r\n";

// True when the log at `path` may take rows of the one shape or the other: an empty log always;
// with serial numbers, a log whose first line (after text_file_mark) is serial_log_header; without
// them, a log whose first line does not end with the `serie` field.
bool log_header_fits(const std::string& path, bool with_serial);

// The text as a CSV field of a UTF-8 file, each piece that is no UTF-8 as U+FFFD: in double
// quotes, each one doubled, when it holds a comma, a double quote, a CR or an LF, or starts with
// one of "=+-@", which a spreadsheet reads as a formula: then a "'" comes first inside the quotes
// (the cell shows the text, and runs nothing); as it is otherwise.
std::string csv_field(std::string_view text);

// The time in UTC, ISO 8601 to the second ("2026-12-25T09:14:03Z"); "" when the system can't tell
// it.
std::string utc_timestamp(std::time_t when);

// The row as a line of the log, with its CR LF: its `resultat` ok, echec or interrompu; a failed or
// stopped board's chunk is its `morceau`, an ok board's is empty; the seconds have two decimals;
// with serial numbers, the board's number last (empty when it got none).
std::string log_line(const log_row& row);

// Opens the log at `path` for appending, once before anything is sent (and after the chunk file's
// lock is taken, so that the chunk file is there to compare with): false, with nothing left open,
// when it is anything but a regular file (a folder, a FIFO, a device, looked at without waiting),
// when it can't be opened, or when it is the chunk file or one of `run_files` (the files the run
// reads, writes or deletes), by any name or link, or would be once that file is made (the same
// folder and name). A log that is not there is created, empty, and removed again when refused.
bool open_log(const std::string& path, appending_file& log,
              const std::vector<std::string>& run_files = {});

// Appends the rows of one batch to the log with one write, the header first (after text_file_mark)
// when the log is empty at that moment, or the end of its last line when that has none, and flushes
// them to the disk (see append_to_file: a write that fails leaves the log as it was). Not appended
// when the write or the flush fails; no rows write nothing.
append_result append_rows(appending_file& log, const std::vector<log_row>& rows);
