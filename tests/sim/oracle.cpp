// The simulator's oracle, in the words of doc/testing.md ("The simulated board loop").
#include "oracle.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace
{

bool all_digits(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

unsigned long long number_of(std::string_view text)
{
    unsigned long long n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

// The length of the board's prefix (see board_prefix) that `text` starts with; 0 for none.
std::size_t prefix_length(const run_plan& plan, std::string_view text)
{
    constexpr std::string_view start = "/sim/b";
    if (!text.starts_with(start))
        return 0;
    const std::size_t slash = text.find('/', start.size());
    if (slash == std::string_view::npos)
        return 0;
    const std::string_view digits = text.substr(start.size(), slash - start.size());
    const unsigned long long board = number_of(digits);
    // (a board found by its label may come back at a mount point of its own)
    const std::uint64_t last = plan.label.empty() ? plan.boards : 10000;
    return all_digits(digits) && digits[0] != '0' && board >= 1 && board <= last ? slash + 1 : 0;
}

bool is_prefix(const run_plan& plan, std::string_view text)
{
    return prefix_length(plan, text) == text.size() && !text.empty();
}

// True when `text` is what the placeholder `name` may stand for.
bool fits(const run_plan& plan, std::string_view name, std::string_view text)
{
    if (name == "p")
        return is_prefix(plan, text);
    if (name == "n")
        return all_digits(text);
    if (name == "s")
        return all_digits(text) && number_of(text) == plan.wait_seconds;
    if (name == "k")
        return all_digits(text) && number_of(text) >= 1 && number_of(text) <= plan.retries;
    if (name == "r")
        return all_digits(text) && number_of(text) == plan.retries;
    if (name == "line")
        return !text.empty() && text.size() <= 200 && std::ranges::none_of(text, [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        });
    if (name == "path") { // a board's file
        const std::size_t length = prefix_length(plan, text);
        return length > 0 && text.size() > length;
    }
    return false;
}

// True when the line is the form, each {name} standing for text that fits it.
bool matches(const run_plan& plan, std::string_view form, std::string_view line)
{
    const std::size_t open = form.find('{');
    if (open == std::string_view::npos)
        return form == line;
    if (!line.starts_with(form.substr(0, open)))
        return false;
    const std::size_t close = form.find('}', open);
    const std::string_view name = form.substr(open + 1, close - open - 1);
    const std::string_view rest_form = form.substr(close + 1);
    const std::string_view rest_line = line.substr(open);
    for (std::size_t length = 1; length <= rest_line.size(); ++length) {
        if (fits(plan, name, rest_line.substr(0, length)) &&
            matches(plan, rest_form, rest_line.substr(length)))
            return true;
    }
    return false;
}

// The README's forms of the lines a run of the loop prints: "What a run does", and the table of
// messages (a single run's and a gang run's).
constexpr std::string_view common_forms[] = {
    "envoi de fichier",
    "attente fin de transfert",
    "effacement de fichier",
    "La destination a disparu : {p}",
    "La carte n'a pas repondu en {s} s : {p}",
    "Transfert interrompu",
    "{path} n'est pas un fichier",
    "Destination introuvable : {p}",
    "Le fichier source a change pendant l'envoi",
    "La carte {p} est revenue en {p}",
};
constexpr std::string_view single_forms[] = {
    "Echec signale par la carte : {line}",
    "Echec de l'envoi, transfert interrompu",
    "Nouvel essai {k}/{r}",
};
constexpr std::string_view gang_forms[] = {
    "Echec signale par la carte {p} : {line}",
    "Echec de l'envoi vers {p}",
    "Nouvel essai {k}/{r} : {p}",
    "Bilan : {n} cartes sur {n} programmees",
    "Bilan : {n} carte sur {n} programmee",
    "{p} : ok",
    "{p} : echec au morceau {n}",
};

bool is_form(const run_plan& plan, std::string_view line)
{
    const auto fits_line = [&plan, line](std::string_view form) {
        return matches(plan, form, line);
    };
    return std::ranges::any_of(common_forms, fits_line) ||
           (plan.gang ? std::ranges::any_of(gang_forms, fits_line)
                      : std::ranges::any_of(single_forms, fits_line));
}

std::string chunk_text(std::uint64_t chunk)
{
    return "chunk " + std::to_string(chunk);
}

// What the board took, chunk after chunk: the chunks whose copy landed on it in order, each one
// again only right after itself; the last one; how many landed again.
struct taken_chunks {
    bool in_order = true;
    std::string disorder;
    std::uint64_t last = 0;
    unsigned again = 0;
    std::vector<bool> accepted; // by chunk
};

taken_chunks taken_by(const sim_board& board, std::uint64_t chunks)
{
    taken_chunks taken;
    taken.accepted.assign(chunks + 1, false);
    for (const received_file& file : board.received) {
        if (file.chunk == taken.last) {
            ++taken.again;
        } else if (file.chunk != taken.last + 1 && taken.in_order) {
            taken.in_order = false;
            taken.disorder = chunk_text(file.chunk) + " after " + chunk_text(taken.last);
        }
        taken.last = std::max(taken.last, file.chunk);
        if (file.accepted && file.chunk <= chunks)
            taken.accepted[file.chunk] = true;
    }
    return taken;
}

// How many times the event was told of the board `board` of the batch, by whichever prefix it
// had then.
unsigned told_of(const sim_world& world, std::size_t board, event_kind kind)
{
    return static_cast<unsigned>(std::ranges::count_if(world.events(), [&](const told_event& e) {
        return e.event.kind == kind && e.board == board;
    }));
}

// An ok board took every chunk in order (and, when hexsend could see it refuse one, accepted
// every one), none of its copies landing on the machine's disk.
void check_ok_row(const run_plan& plan, sim_world& world, const sim_board& board,
                  const log_row& row, const taken_chunks& taken, const std::string& who)
{
    if (taken.last != plan.chunks || row.chunks != plan.chunks)
        world.find(who + "is ok, and took " + std::to_string(taken.last) + " of " +
                   std::to_string(plan.chunks) + " chunks");
    const auto never = std::find(taken.accepted.begin() + 1, taken.accepted.end(), false);
    if (never != taken.accepted.end() && refusal_visible(board.plan, plan))
        world.find(who + "is ok, and never accepted " +
                   chunk_text(static_cast<std::uint64_t>(never - taken.accepted.begin())));
    if (!board.landed_beside.empty())
        world.find(who + "is ok, and the copy of " + chunk_text(board.landed_beside.front()) +
                   " landed on the machine's disk");
}

// A board that failed at chunk M took every chunk before M, and nothing after it (when it was
// `seen`: no jolt brought it back unseen).
void check_failed_row(sim_world& world, const log_row& row, const taken_chunks& taken,
                      const std::string& who, bool seen)
{
    const std::uint64_t at = row.failed_chunk;
    if ((taken.last > at || taken.last + 1 < at) && seen)
        world.find(who + "failed at " + chunk_text(at) + ", and took " +
                   std::to_string(taken.last) + " chunks");
    if (row.chunks + 1 != std::max<std::uint64_t>(at, 1))
        world.find(who + "failed at " + chunk_text(at) + ", logged with " +
                   std::to_string(row.chunks) + " chunks");
    if (row.result == board_result::interrupted && !world.stopped())
        world.find(who + "logged interrupted with no stop");
    // (a stop that comes between two chunks is seen once the next is read)
    if (row.result == board_result::interrupted && world.stopped() && !world.forced() &&
        at != world.stop_chunk() && at != world.stop_chunk() + 1)
        world.find(who + "logged interrupted at " + chunk_text(at) + ", stopped at " +
                   chunk_text(world.stop_chunk()));
}

// A board that never answers times out at its deadline, and not before: at the first look from
// then on.
void check_timeout(const run_plan& plan, sim_world& world, const sim_board& board,
                   std::size_t index, const std::string& who)
{
    const auto told = std::ranges::find_if(world.events(), [index](const told_event& e) {
        return e.event.kind == event_kind::no_answer && e.board == index;
    });
    const auto deadline = board.last_copy_end + std::chrono::seconds(plan.wait_seconds);
    if (told != world.events().end() &&
        (told->at < deadline ||
         (!plan.gang && told->at > deadline + look_interval + std::chrono::milliseconds(1))))
        world.find(who + "times out " +
                   std::to_string(
                       std::chrono::duration_cast<std::chrono::milliseconds>(told->at - deadline)
                           .count()) +
                   " ms after its deadline");
}

// The first time a board found by its label came back at another mount point and was not
// followed there; none when it always was.
const mount_move* first_lost(const sim_board& board)
{
    const auto lost =
        std::ranges::find_if(board.moves, [](const mount_move& m) { return !m.followed; });
    return lost == board.moves.end() ? nullptr : &*lost;
}

// A board found by its label that came back at another mount point is followed there when the
// pairing is the only one possible: when it suits the run, no other board ever leaves (one mover),
// no board of the batch was first found there and no other drive of the label came. (Another board
// away, even one out of the run, could be the drive that came.) One that is not followed is awaited
// where it left, and never answers there.
board_ending label_ending(const run_plan& plan, sim_world& world, const sim_board& board,
                          const std::string& prefix, board_ending end)
{
    const mount_move* lost = first_lost(board);
    if (lost == nullptr)
        return end;
    if (lost->fresh && !lost->other_drive && plan.scene == label_scene::one_mover &&
        !world.stopped() && board_suits_run(board.plan, plan))
        world.find(prefix + " came back at " + lost->to +
                   ", the one drive of its label no board holds, and was not followed");
    return {ending_kind::no_answer, lost->chunk, 0, 0};
}

// In a run that was stopped, the board's row is what its ending had come to by then: its failure,
// if it came in a chunk before the stop's; interrupted no later than it; ok only for a board whose
// ending is.
void check_stopped_ending(sim_world& world, const log_row& row, const board_ending& end,
                          const std::string& who)
{
    const bool ok = end.kind == ending_kind::ok;
    switch (row.result) {
    case board_result::ok:
        if (!ok)
            world.find(who + "ends ok in a stopped run");
        break;
    case board_result::failed:
        if (ok || row.failed_chunk != end.chunk)
            world.find(who + "ends failed at " + chunk_text(row.failed_chunk) +
                       " in a stopped run");
        break;
    case board_result::interrupted:
        if (!ok && (row.failed_chunk > end.chunk || end.chunk < world.stop_chunk()))
            world.find(who + "is interrupted at " + chunk_text(row.failed_chunk) + ", stopped at " +
                       chunk_text(world.stop_chunk()) + ", after its ending");
        break;
    }
    if (row.retries > end.retries)
        world.find(who + "used " + std::to_string(row.retries) + " retries in a stopped run");
}

// In a batch whose source changed as chunk `changed` was read, the run ends there: the board
// fails at that chunk, or where its ending came before it.
void check_changed_ending(sim_world& world, const log_row& row, const board_ending& end,
                          std::uint64_t changed, const std::string& who)
{
    const std::uint64_t at =
        end.kind != ending_kind::ok && end.chunk < changed ? end.chunk : changed;
    if (row.result != board_result::failed || row.failed_chunk != at)
        world.find(who + "does not fail at " + chunk_text(at) + ", the source changed at " +
                   chunk_text(changed));
    if (row.retries > end.retries)
        world.find(who + "used " + std::to_string(row.retries) + " retries, the source changed");
}

void check_told(const run_plan& plan, sim_world& world, const sim_board& board, const log_row& row,
                std::size_t index, const board_ending& end, const std::string& who);

// The board's one right ending, when its model has one (see ending_of): its row, its retries, and
// each message told of it; `index` is the board's in the batch.
void check_ending(const run_plan& plan, sim_world& world, const sim_board& board,
                  const log_row& row, std::size_t index, const std::string& prefix)
{
    if (world.forced() || board.jolted || (world.source_changed() && world.stopped()))
        return;
    const bool lost = first_lost(board) != nullptr;
    const board_ending end = label_ending(plan, world, board, prefix, ending_of(board.plan, plan));
    if (end.kind == ending_kind::unknown)
        return;
    const char* const names[] = {"",          "ok",  "refused", "no answer", "failed copy",
                                 "not found", "gone"};
    const std::string who = prefix + " (" + names[static_cast<int>(end.kind)] + " at " +
                            chunk_text(end.chunk) + ", " + std::to_string(end.retries) +
                            " retries) ";
    if (world.stopped() || world.source_changed()) {
        if (lost)
            return;
        if (world.stopped())
            check_stopped_ending(world, row, end, who);
        else
            check_changed_ending(world, row, end, plan.changed_chunk, who);
        return;
    }
    const bool ok = end.kind == ending_kind::ok;
    if ((row.result == board_result::ok) != ok || (!ok && row.failed_chunk != end.chunk))
        world.find(who + "ends " +
                   (row.result == board_result::ok ? std::string("ok")
                                                   : "failed at " + chunk_text(row.failed_chunk)));
    const unsigned silent = told_of(world, index, event_kind::no_answer);
    if (silent != (end.kind == ending_kind::no_answer ? 1U : 0U))
        world.find(who + "is told without an answer " + std::to_string(silent) + " times");
    if (end.kind == ending_kind::no_answer)
        check_timeout(plan, world, board, index, who);
    if (!lost) // (what came before it was lost is its model's, and may be any)
        check_told(plan, world, board, row, index, end, who);
}

// What is told of a board whose ending is known, and its retries: exactly what its ending makes.
void check_told(const run_plan& plan, sim_world& world, const sim_board& board, const log_row& row,
                std::size_t index, const board_ending& end, const std::string& who)
{
    if (row.retries != end.retries)
        world.find(who + "used " + std::to_string(row.retries) + " retries");
    const unsigned refusals = told_of(world, index, event_kind::refused);
    if (refusals != end.refusals)
        world.find(who + "is told refused " + std::to_string(refusals) + " times");
    const unsigned gone = told_of(world, index, event_kind::gone);
    if (gone != (end.kind == ending_kind::gone ? 1U : 0U))
        world.find(who + "is told gone " + std::to_string(gone) + " times");
    // A gang tells each failed copy; a single run only the one it ends with.
    const bool copy_failed_told =
        plan.gang ? told_of(world, index, event_kind::send_failed_to) != 0
                  : std::ranges::any_of(world.events(), [](const told_event& e) {
                        return e.event.kind == event_kind::send_failed;
                    });
    const bool copy_failed = end.kind == ending_kind::send_failed ||
                             (plan.gang && board.plan.fault == board_fault::io_error);
    if (copy_failed_told != copy_failed)
        world.find(who + (copy_failed_told ? "is" : "is not") + " told its copy failed");
    if ((told_of(world, index, event_kind::not_found) != 0) != (end.kind == ending_kind::not_found))
        world.find(who + "is told not found, or not");
}

// Each time the board came back at another mount point and was followed, one line told it, from
// the mount point before to that one.
void check_followed(sim_world& world, const sim_board& board, std::size_t index,
                    const std::string& who)
{
    std::vector<std::pair<std::string, std::string>> told;
    for (const told_event& e : world.events()) {
        if (e.event.kind == event_kind::followed && e.board == index)
            told.emplace_back(e.event.prefix, e.event.text);
    }
    std::vector<std::pair<std::string, std::string>> followed;
    for (const mount_move& move : board.moves) {
        if (move.followed)
            followed.emplace_back(followed.empty() ? board.home : followed.back().second, move.to);
    }
    if (told != followed)
        world.find(who + "is told followed " + std::to_string(told.size()) + " times, for " +
                   std::to_string(followed.size()) + " moves followed");
}

void check_row(const run_plan& plan, sim_world& world, const sim_board& board, const log_row& row,
               std::size_t index, const std::string& prefix)
{
    check_ending(plan, world, board, row, index, prefix);
    const taken_chunks taken = taken_by(board, plan.chunks);
    const std::string who = prefix + " ";
    check_followed(world, board, index, who);
    // A board a jolt brought back at once, as the same device, was never seen away: what went to
    // its bare folder meanwhile is unseen.
    const bool seen = !board.jolted;
    if (!taken.in_order && seen)
        world.find(who + "took " + taken.disorder);
    if (taken.again > row.retries)
        world.find(who + "took a chunk again " + std::to_string(taken.again) + " times, with " +
                   std::to_string(row.retries) + " retries");
    const unsigned retries = told_of(world, index, event_kind::retry);
    if (retries != row.retries)
        world.find(who + "logs " + std::to_string(row.retries) + " retries, " +
                   std::to_string(retries) + " told");
    if (row.result == board_result::ok) {
        if (seen)
            check_ok_row(plan, world, board, row, taken, who);
    } else {
        check_failed_row(world, row, taken, who, seen);
    }
    if (!board.landed_beside.empty() && !world.stopped() &&
        told_of(world, index, event_kind::gone) == 0 && seen)
        world.find(who + "had the copy of " + chunk_text(board.landed_beside.front()) +
                   " land on the machine's disk, untold");
    if (world.source_changed() && !world.stopped() &&
        (row.result != board_result::failed || row.failed_chunk > plan.changed_chunk))
        world.find(who + "is not failed by " + chunk_text(plan.changed_chunk) +
                   ", where the source changed");
    if (row.result != board_result::ok && !world.stopped() && world.findings().empty() &&
        !world.source_changed() && !board.jolted && first_lost(board) == nullptr &&
        board_suits_run(board.plan, plan))
        world.find(who + "suits the run, and failed at " + chunk_text(row.failed_chunk));
}

// What the boards hold once the batch is over: no staged copy at a board there since it landed,
// none in a bare folder on the machine's disk.
void check_leftovers(sim_world& world)
{
    for (const sim_board& board : world.boards()) {
        if (board.presence == board_presence::there && board.staged_owed &&
            board.medium.contains("FIC1.HEX"))
            world.find(board.prefix + " holds a staged copy after the run");
        // (a board a jolt brought back over its bare folder hides a copy there from the loop)
        if (board.presence == board_presence::away && board.plan.away == away_folder::bare &&
            board.beside.contains("FIC1.HEX") && !board.jolted)
            world.find("a staged copy is left on the machine's disk under " + board.prefix);
        for (const left_folder& left : board.left) {
            if (left.files.contains("FIC1.HEX"))
                world.find("a staged copy is left in " + left.prefix + ", which " + board.home +
                           " left");
        }
    }
}

// A gang's summary: one line of the count, then a line per board in the order given, each as its
// row says.
void check_summary(const run_plan& plan, sim_world& world, const board_set& set,
                   const std::vector<log_row>& rows)
{
    std::vector<board_event> summary;
    for (const told_event& e : world.events()) {
        if (e.event.kind == event_kind::summary || e.event.kind == event_kind::board_ok ||
            e.event.kind == event_kind::board_failed)
            summary.push_back(e.event);
    }
    if (!plan.gang) {
        if (!summary.empty())
            world.find("a single run prints a summary");
        return;
    }
    const auto ok = static_cast<std::uint64_t>(std::ranges::count_if(
        rows, [](const log_row& row) { return row.result == board_result::ok; }));
    if (summary.size() != set.boards.size() + 1 || summary[0].kind != event_kind::summary ||
        summary[0].number != ok || summary[0].count != set.boards.size()) {
        world.find("the summary has " + std::to_string(summary.size()) + " lines for " +
                   std::to_string(set.boards.size()) + " boards, " + std::to_string(ok) + " ok");
        return;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const board_event& line = summary[i + 1];
        const bool is_ok = rows[i].result == board_result::ok;
        if (line.prefix != rows[i].destination ||
            line.kind != (is_ok ? event_kind::board_ok : event_kind::board_failed) ||
            (!is_ok && line.number != rows[i].failed_chunk))
            world.find("the summary's line of " + rows[i].destination + " differs from its row");
    }
}

} // namespace

void check_transcript(const run_plan& plan, sim_world& world)
{
    for (const std::string& line : world.transcript()) {
        if (!is_form(plan, line))
            world.find("a line of no form of the README: " + line);
    }
}

void check_batch(const run_plan& plan, std::size_t batch, sim_world& world, const board_set& set,
                 const std::vector<log_row>& rows)
{
    check_transcript(plan, world);
    check_summary(plan, world, set, rows);
    // One row for each board of the batch, named where the run found it, in the order given; the
    // batch's count (what the session's `Lot` line prints) is that of its ok rows.
    if (rows.size() != plan.boards)
        world.find(std::to_string(rows.size()) + " rows for " + std::to_string(plan.boards) +
                   " boards");
    const auto ok = static_cast<std::size_t>(std::ranges::count_if(
        rows, [](const log_row& row) { return row.result == board_result::ok; }));
    if (boards_in_run(set) != ok)
        world.find("the batch counts " + std::to_string(boards_in_run(set)) +
                   " boards programmed, for " + std::to_string(ok) + " ok rows");
    for (std::size_t i = 0; i < rows.size() && i < plan.boards; ++i) {
        if (rows[i].destination != board_prefix(i))
            world.find("the row of " + board_prefix(i) + " names " + rows[i].destination);
    }
    for (std::size_t i = 0; i < rows.size() && i < world.boards().size(); ++i) {
        if (rows[i].batch != batch + 1)
            world.find("a row of batch " + std::to_string(rows[i].batch) + " in batch " +
                       std::to_string(batch + 1));
        check_row(plan, world, world.boards()[i], rows[i], i, rows[i].destination);
    }
    check_leftovers(world);
    if (world.killed() && std::ranges::none_of(world.events(), [](const told_event& e) {
            return e.event.kind == event_kind::interrupted ||
                   e.event.kind == event_kind::send_failed;
        }))
        world.find("a copy line was killed, and the run goes on");
}

void check_status(sim_world& world, int status, bool every_board_ok)
{
    if (world.stopped())
        return;
    if ((status == 0) != every_board_ok)
        world.find("status " + std::to_string(status) + (every_board_ok ? " with" : " without") +
                   " every board ok");
}
