// The text of the small files a run looks at: the first line of a board's fail file, of the chunk
// file, of a sysfs entry.
#pragma once

#include <cstdio>
#include <string>

// The first line of the stream from where it stands, its line end (LF, or CR LF) left out, read up
// to a bound that no record of a chunk this tool compares it with is expected to reach.
std::string first_line(std::FILE* file);

// The first line of the file at `path`; "" when it can't be opened.
std::string first_line_of(const std::string& path);
