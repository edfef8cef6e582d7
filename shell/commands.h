// The command interpreter: the first word names the command, exactly and in
// full; its argument rule is applied and its action run. True only after
// quit, when the command loop must end.
#pragma once

#include "shell/command_words.h"

bool run_command(CommandWords& words);

// Whether every command run so far did what it was asked: false once one
// failed, was refused or was stopped.
bool session_all_done();
