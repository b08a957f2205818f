// hexsend: sends an Intel HEX file to a device drive in chunks of at most 2000 records, each one
// copied there by the command interpreter and deleted again before the next.
#include "cli/options.hpp"
#include "cli/session.hpp"
#include "cli/targets.hpp"
#include "system/exit_status.hpp"
#include "system/files.hpp"
#include "system/output.hpp"
#include "system/stop_signal.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace
{

// What the command line asks for, done: the status hexsend ends with.
exit_status act_on(const run_options& options)
{
    switch (options.action) {
    case command_action::help:
        print_help();
        return exit_status::sent;
    case command_action::version:
        print_line("hexsend " HEXSEND_VERSION);
        return exit_status::sent;
    case command_action::usage_error:
        if (!options.error.empty())
            print_line(options.error);
        print_line(options.usage);
        return exit_status::usage;
    case command_action::list:
        return list_boards(options.label);
    case command_action::transfer:
        break;
    }
    warn_of_ignored_arguments(options.ignored);
    catch_stop_signals();
    const exit_status status = transfer(options);
    end_by_stop_signal();
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    open_standard_streams();
    // The words as the system holds them (on Windows, the command line in UTF-16, made UTF-8).
    std::vector<std::string> arguments = command_line_arguments(argc, argv);
    std::vector<char*> words;
    words.reserve(arguments.size() + 1);
    std::ranges::transform(arguments, std::back_inserter(words),
                           [](std::string& word) { return word.data(); });
    words.push_back(nullptr);
    return static_cast<int>(
        act_on(parse_options(static_cast<int>(arguments.size()), words.data())));
}
