// Prompt, read, lowercase, split and run command lines until quit, until
// the keys run out, or until the platform stops the session at a line
// with a fault (system_line_fault), as a script may ask it to.
#pragma once

void command_loop();
