// Prompt, read, lowercase, split and run command lines until quit, or until
// the keys run out.
#pragma once

void command_loop();
