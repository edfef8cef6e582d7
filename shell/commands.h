// The command interpreter: the first word names the command, exactly and in
// full; its argument rule is applied and its action run. QUIT after quit,
// when the command loop must end; UNKNOWN when the first word names no
// command (an empty line is DONE).
#pragma once

#include <cstdint>

#include "shell/command_words.h"

enum class CommandRun : uint8_t { DONE, FAILED, UNKNOWN, QUIT };

CommandRun run_command(CommandWords& words);

// Whether every command run so far did what it was asked: false once one
// failed, was refused or was stopped, or session_fail was called for a
// line that did not run.
bool session_all_done();
void session_fail();
