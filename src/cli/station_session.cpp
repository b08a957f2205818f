// A station's session: what a run opens and checks, the image cut once into the station's folder,
// each board's serial number and row, and the station's end.
#include "cli/station_session.hpp"

#include "cli/run_setup.hpp"
#include "cli/targets.hpp"
#include "image/chunking.hpp"
#include "image/image_check.hpp"
#include "image/serial.hpp"
#include "run/station.hpp"
#include "run/transcript.hpp"
#include "system/files.hpp"
#include "system/output.hpp"
#include "system/serial_file.hpp"
#include "system/shell.hpp"
#include "system/station_watch.hpp"
#include "system/stop_signal.hpp"
#include "system/terminal.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

namespace
{

// Cuts the source into its chunks once, each copied from the chunk file into its folder of the
// station's folder, the check as read heard (whatever it refuses, nothing was sent yet: status 3).
// How many there are, into `chunks`; the message and status of a source that can't be cut whole,
// or nothing.
early_end cut_image(source_file& source, std::uint64_t& chunks)
{
    std::error_code error;
    std::filesystem::remove_all(station_folder_name, error); // a killed station's
    if (!std::filesystem::create_directory(station_folder_name, error)) {
        print("Impossible d'ecrire %s\n", station_folder_name);
        return exit_status::failed;
    }
    std::filesystem::permissions(station_folder_name, std::filesystem::perms::owner_all, error);
    for (chunks = 1;; ++chunks) {
        const chunk_result result = fill_chunk(source.stream);
        if (stop_requested()) {
            print_line(interrupted_message);
            return exit_status::failed;
        }
        if (source_changed(source)) {
            print_line("Le fichier source a change pendant l'envoi");
            return exit_status::failed;
        }
        const std::string folder =
            std::string(station_folder_name) + native_separator + std::to_string(chunks);
        if (result == chunk_result::write_failed ||
            !std::filesystem::create_directory(file_system_path(folder), error) ||
            !std::filesystem::copy_file(chunk_file_name,
                                        file_system_path(station_chunk_path(chunks)), error)) {
            print("Impossible d'ecrire le fichier %s\n", result == chunk_result::write_failed
                                                             ? chunk_file_name
                                                             : station_chunk_path(chunks).c_str());
            return exit_status::failed;
        }
        if (source.check_as_read && chunk_refused(source, result)) {
            print_line(check_message(source.check, source.name));
            return exit_status::refused;
        }
        if (result == chunk_result::end_record)
            return std::nullopt;
        if (result != chunk_result::record_limit) {
            print("Pas d'enregistrement de fin dans %s, transfert incomplet\n", source.name);
            return exit_status::failed;
        }
    }
}

// The station's side of the session: each board's serial number reserved as it arrives, and its
// row written as it ends.
class station_counter final : public station_desk
{
  public:
    station_counter(const run_options& options, session& kept, system_world& world,
                    std::uint64_t chunks, std::string digest)
        : options_(options), kept_(kept), world_(world), chunks_(chunks), digest_(std::move(digest))
    {
    }

    bool take_board(std::uint64_t number, const destination& board) override
    {
        std::optional<std::uint64_t> serial;
        if (options_.serial) {
            std::uint64_t taken = 0;
            switch (reserve_serial_numbers(options_.serial_file, 1,
                                           largest_serial(*options_.serial), taken)) {
            case serial_reservation::reserved:
                break;
            case serial_reservation::stopped:
                return false;
            case serial_reservation::invalid:
                print("Fichier de numeros invalide : %s\n", options_.serial_file);
                failed_ = true;
                return false;
            case serial_reservation::run_out:
                // A board is left at its socket without its image: the station fails.
                print("Plus de numero de serie dans %s\n", options_.serial_file);
                failed_ = true;
                return false;
            }
            serial = taken;
            print("Numero de serie %llu : %s\n", static_cast<unsigned long long>(taken),
                  board.found_at.c_str());
        }
        world_.number_board(board.found_at, number, serial);
        serials_.emplace_back(number, serial);
        return true;
    }

    void end_board(std::uint64_t number, const destination& board, double seconds) override
    {
        run row;
        row.source.name = options_.source;
        row.boards.boards = {board};
        row.chunk = chunks_;
        // Each board ends once: its number is let go with its row, so that a long shift's boards
        // are not kept.
        const auto taken = std::ranges::find(serials_, number, &numbered_board::first);
        if (taken != serials_.end()) {
            row.serial.numbers = {taken->second};
            serials_.erase(taken);
        }
        failed_ = !log_run(row, kept_, options_, number, seconds, digest_) || failed_;
    }

    [[nodiscard]] bool failed() const { return failed_; }

  private:
    const run_options& options_;
    session& kept_;
    system_world& world_;
    std::uint64_t chunks_;
    std::string digest_;
    // The boards in progress: each one's number in the station, and its serial number.
    using numbered_board = std::pair<std::uint64_t, std::optional<std::uint64_t>>;
    std::vector<numbered_board> serials_;
    bool failed_ = false; // a row could not be written, or a board could not be given a number
};

// The station, once the image is cut: its sockets watched and its boards run.
exit_status run_cut_station(const run_options& options, session& kept, run& current,
                            std::uint64_t chunks, const std::string& digest)
{
    station_plan plan;
    plan.sockets = current.boards.boards;
    plan.label = options.label;
    plan.model = current.boards;
    plan.model.boards.clear();
    plan.chunks = chunks;
    // The sockets' lines are drawn on a terminal only: off one, the event lines say it all.
    current.progress = start_progress(
        progress_wanted(options.progress) && error_terminal_size().rows > 0, 0, chunks);
    system_world world(true, options.verbose, &current.progress, admitted_elsewhere,
                       &current.source, options.serial ? &current.serial : nullptr);
    station_watch watch;
    world.serve_station(watch);
    station_counter counter(options, kept, world, chunks, digest);
    const exit_status status = run_station(world, counter, plan);
    end_progress(current.progress);
    return counter.failed() ? exit_status::failed : status;
}

} // namespace

exit_status run_station_session(const run_options& options)
{
    if (!fits_batches(options.source)) {
        print("--station demande un fichier source\n%s\n", options.usage);
        return exit_status::usage;
    }
    session kept;
    run current;
    current.source.name = options.source;
    if (const early_end unmade = sockets_of_station(options, current.boards))
        return *unmade;
    exit_status status = exit_status::sent;
    if (const early_end unopened = open_run(current, kept, options, 1)) {
        status = *unopened;
    } else {
        print("Ouverture de %s reussie\n", current.source.name);
        std::uint64_t chunks = 0;
        bool log_refused = false;
        if (const early_end refused =
                refusal_before_sending(current, options, 1, chunks, log_refused)) {
            status = stop_requested() ? exit_status::failed : *refused;
            if (stop_requested())
                print_line(interrupted_message);
        } else {
            watch_source(current.source);
            const early_end uncut = cut_image(current.source, chunks);
            current.source.read_to_end = !uncut;
            const std::string digest = digest_of_source(current.source);
            status = uncut ? *uncut : run_cut_station(options, kept, current, chunks, digest);
            kept.chunk_written = true;
        }
    }
    if (status == exit_status::sent && !stop_requested())
        print_line("");
    if (current.source.stream.file != nullptr)
        std::fclose(current.source.stream.file);
    std::error_code error;
    std::filesystem::remove_all(station_folder_name, error);
    close_appending_file(kept.log);
    release_chunk_lock(chunk_file_name, kept.lock, kept.chunk_written);
    return status;
}
