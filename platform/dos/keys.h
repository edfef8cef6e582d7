// Keys for the console: from the keyboard, or from standard input's bytes
// when it is redirected from a file (a CR LF pair or a lone CR or LF is one
// Enter; ^Z or the file's end ends the input).
//
//   keys_read        wait for a key code, KEY_END_OF_INPUT after the end
//   keys_take_break  true, and the key taken, when Esc or Ctrl-C waits
#pragma once

#include <cstdint>

int16_t keys_read();
bool keys_take_break();
