// The production line: the batches' tallies, their prompt and the log's rows.
#include "cli/production.hpp"

#include "system/output.hpp"

#include "run/transcript.hpp"
#include "system/stop_signal.hpp"

#include <algorithm>
#include <cstdio>

void count_batch(const board_set& set, std::uint64_t batch, line_tally& tally)
{
    const std::size_t programmed = boards_in_run(set);
    print("Lot %llu : %s\n", static_cast<unsigned long long>(batch),
          boards_programmed(programmed, set.boards.size()).c_str());
    ++tally.batches;
    tally.boards += set.boards.size();
    tally.programmed += programmed;
}

void print_total(const line_tally& tally)
{
    print("Total : %s en %llu lot%s\n", boards_programmed(tally.programmed, tally.boards).c_str(),
          static_cast<unsigned long long>(tally.batches), tally.batches == 1 ? "" : "s");
}

namespace
{

// An answer at the prompt.
enum class answer { next, quit, other, none };

// Reads the next line of standard input, its line end (LF, or CR LF) left out, and tells what it
// answers: an empty line, q, or anything else; none at the end of the input, on an error, or
// once a stop signal came. Only the line's first characters are kept, however long it is.
answer read_answer(prompt_input& input)
{
    std::string start;  // the line's first three characters, at most
    bool begun = false; // something of the line was read, if only its line end
    for (;;) {
        const std::size_t end = input.pending.find('\n');
        start += std::string_view(input.pending).substr(0, std::min(end, 3 - start.size()));
        begun = begun || !input.pending.empty();
        if (end != std::string::npos) {
            input.pending.erase(0, end + 1);
            break;
        }
        input.pending.clear();
        char block[4096];
        const std::size_t got = read_available(stdin, block, sizeof block);
        if (got == 0) {
            if (!begun || stop_requested())
                return answer::none;
            break; // a last line without its line end
        }
        input.pending.assign(block, got);
    }
    if (start.ends_with('\r') && start.size() <= 2)
        start.pop_back();
    if (start.empty())
        return answer::next;
    return start == "q" || start == "Q" ? answer::quit : answer::other;
}

} // namespace

bool next_batch_wanted(prompt_input& input)
{
    for (;;) {
        print_error("Lot suivant : Entree ; fin : q puis Entree\n");
        switch (read_answer(input)) {
        case answer::next:
            return true;
        case answer::other:
            print_error("Reponse non comprise : Entree pour le lot suivant, q pour finir\n");
            break;
        case answer::none:
            if (stop_requested())
                print_line(interrupted_message);
            return false;
        case answer::quit:
            return false;
        }
    }
}
