// The statuses hexsend ends with, and the answer of a step that may end a run before it sends.
#pragma once

#include <optional>

enum class exit_status : int {
    sent = 0,
    cannot_open = -1, // the source can't be opened or read (255 in the shell)
    failed = 1,
    usage = 2,
    refused = 3, // the image broke a rule of --check, and nothing was sent
};

// What a step that sends nothing answers: the status the run ends with there, its message told, or
// nothing when the run goes on.
using early_end = std::optional<exit_status>;
