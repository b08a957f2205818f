// The command line: hexsend [OPTION]... [--] fichier_hex destination (or, with --gang,
// destination...), its options, its operands and its help.
#pragma once

#include "image/serial.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The usage forms, one for each kind of command line, and all of them for a command line of no
// argument: a usage error prints the one that fits what was typed.
inline constexpr char usage_line[] = "Usage : hexsend fichier_hex destination";
inline constexpr char gang_usage_line[] = "Usage : hexsend --gang fichier_hex destination...";
inline constexpr char label_usage_line[] = "Usage : hexsend --label NOM fichier_hex";
inline constexpr char list_usage_line[] = "Usage : hexsend --list [--label NOM]";
inline constexpr char station_usage_line[] = "Usage : hexsend --station fichier_hex destination...";
inline constexpr char station_label_usage_line[] =
    "Usage : hexsend --station --label NOM fichier_hex";
inline constexpr char every_usage_line[] = "Usage : hexsend fichier_hex destination\n"
                                           "        hexsend --gang fichier_hex destination...\n"
                                           "        hexsend --label NOM fichier_hex\n"
                                           "        hexsend --list [--label NOM]";

// What the command line asks for.
enum class command_action { transfer, list, help, version, usage_error };

// Whether the progress line is drawn: when standard error is a terminal, always, or never.
enum class progress_choice { automatic, on, off };

struct run_options {
    command_action action = command_action::transfer;
    std::string error;            // for usage_error: the line before the usage line, if any
    const char* source = nullptr; // the first operand
    std::vector<std::string_view> prefixes;   // the destination prefixes: the second operand, or
                                              // with --gang every operand after the first; none
                                              // with --label
    std::vector<std::string_view> ignored;    // without --gang, the operands after the second
    const char* usage = usage_line;           // the usage forms that fit what was typed
    std::string_view label;                   // the volume label the boards are found by; "": none
    bool gang = false;                        // one image to every destination given
    bool station = false;                     // every board programmed as it is plugged in, until q
    bool check = false;                       // the image is checked before anything is sent
    bool verbose = false;                     // each command line is shown before it runs
    std::vector<std::string_view> fail_files; // the files a board writes when it refuses one
    std::string_view ready_file;              // the file a board makes when it took one; "": none
    unsigned wait_seconds = 0; // how long a board's answer is awaited after each copy; 0: not
    unsigned retries = 0;      // how many times a refused chunk is sent again to a board
    bool batch = false;        // one batch of boards after the other, until the user says q
    const char* log = nullptr; // the file each board's row is appended to; nullptr: none
    progress_choice progress = progress_choice::automatic;
    std::optional<serial_field> serial; // where each board's serial number goes; none: no number
    const char* serial_file = nullptr;  // the file the numbers are taken from; nullptr: none
};

// Reads the options from left to right (up to the first operand or "--") and the operands that
// follow them; without --gang, operands after the second are ignored (and listed in `ignored`).
// The first option refused (unknown, without its argument, or given one it does not take) ends the
// reading with a usage error, even after --help; so does one of the options after the first
// operand, which getopt would no longer read, unless a "--" came before it. Else --help and
// --version win over every other option and over the
// operands. --list takes no operand and no other option but --label; --label takes the source
// alone as its operand, the destinations being the boards it finds. On Windows, /? as the only
// argument asks for the help, as the console's programs take it (elsewhere it is an operand).
run_options parse_options(int argc, char** argv);

// Prints the usage line and what every option does, on standard output.
void print_help();
