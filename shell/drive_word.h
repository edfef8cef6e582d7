// The optional last word of a disk command that names the drive:
// getdisk game.adf df1:, senddisk game.adf 0 79 df2:.
//
//   drive_word_take  finds a drive word (df0: to df3:) as the last word of
//                    slots 2 to 4, removes it, and hands its unit to the
//                    disk transfer (DF0: without one); a word such as df4:
//                    is left to the track rules, which refuse it
#pragma once

#include "shell/command_words.h"

bool drive_word_take(CommandWords& words);
