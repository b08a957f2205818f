// The source of a run: opened, checked, watched and hashed.
#include "image/source_file.hpp"

#include "system/output.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace
{

bool is_regular(const char* name)
{
    std::error_code error;
    return std::filesystem::is_regular_file(file_system_path(name), error);
}

// How many chunks a checked image makes.
std::uint64_t chunks_of(const image_check& check)
{
    return (check.records + chunk_record_limit - 1) / chunk_record_limit;
}

// Checks the whole source before anything is sent, then goes back to its start; `chunks` is set
// to how many chunks the image makes.
early_end check_whole_source(source_file& source, std::uint64_t& chunks,
                             const std::function<bool(std::uint64_t)>& read)
{
    image_check check;
    const bool was_read = check_file(source.stream.file, check, read);
    if (check_stopped(check))
        return exit_status::failed;
    if (!was_read || std::fseek(source.stream.file, 0, SEEK_SET) != 0) {
        print("Impossible de lire le fichier %s\n", source.name);
        return exit_status::cannot_open;
    }
    check_end(check);
    if (check_failed(check)) {
        print_line(check_message(check, source.name));
        return exit_status::refused;
    }
    chunks = chunks_of(check);
    return std::nullopt;
}

} // namespace

early_end open_source(source_file& source)
{
    // Read in binary mode: on Windows, text mode would count a CR LF as one character, short of
    // the file's size, and end the source at a Ctrl-Z. A CR is white space to the chunking and the
    // image check, as on every other system.
    std::error_code error;
    if (!std::filesystem::is_directory(file_system_path(source.name), error))
        source.stream.file = open_source_file(source.name);
    source.stream.regular = source.stream.file != nullptr && is_regular(source.name);
    if (source.stream.file == nullptr ||
        (source.stream.regular && !state_of(source.stream.file, source.opened))) {
        print("Impossible d'ouvrir le fichier %s\n", source.name);
        return exit_status::cannot_open;
    }
    return std::nullopt;
}

bool source_changed(const source_file& source)
{
    file_state now;
    return source.stream.regular &&
           (!state_of(source.stream.file, now) || !holds_the_same(source.opened, now));
}

std::uint64_t size_of(const source_file& source)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file_system_path(source.name), error);
    return !source.stream.regular || error ? 0 : size;
}

bool fits_batches(const char* name)
{
#ifdef _WIN32
    return is_regular(name);
#else
    std::error_code error;
    return is_regular(name) &&
           !std::filesystem::equivalent(file_system_path(name), "/dev/stdin", error);
#endif
}

early_end check_source(source_file& source, std::uint64_t& chunks, bool whole,
                       const std::function<bool(std::uint64_t)>& read)
{
    if (source.stream.regular && whole) {
        if (const early_end refused = check_whole_source(source, chunks, read))
            return refused;
    }
    source.check_as_read = true;
    source.stream.longest_record = max_record_length;
    return std::nullopt;
}

bool chunk_refused(source_file& source, chunk_result chunk)
{
    // The check refused the record as soon as it was too long: the rest of it is never read.
    if (chunk == chunk_result::record_too_long)
        return true;
    if (chunk != chunk_result::record_limit) {
        drain_source(source.stream);
        check_end(source.check);
        return check_failed(source.check);
    }
    return check_failed(source.check) && source.check.error_offset < source_position(source.stream);
}

void watch_source(source_file& source)
{
    if (source.hashing)
        source.hash = start_sha256();
    if (!source.check_as_read && !source.hashing)
        return;
    source.stream.on_read = [&source](std::string_view bytes) {
        if (source.check_as_read)
            check_bytes(source.check, bytes);
        if (source.hashing)
            add_to_sha256(source.hash, bytes);
    };
}

std::string digest_of_source(source_file& source)
{
    if (!source.hashing || (!source.stream.regular && !source.read_to_end))
        return "";
    drain_source(source.stream);
    return finish_sha256(source.hash);
}

std::string digest_of_rest(std::FILE* file)
{
    sha256_hash hash = start_sha256();
    std::vector<char> block(source_block_size);
    for (std::size_t got = 0; (got = std::fread(block.data(), 1, block.size(), file)) > 0;)
        add_to_sha256(hash, std::string_view(block.data(), got));
    const bool read = std::ferror(file) == 0 && std::fseek(file, 0, SEEK_SET) == 0;
    std::string digest = finish_sha256(hash);
    return read ? digest : "";
}
