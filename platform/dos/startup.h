// What a DOS program's entry (app/dos/main.cpp) runs before program_main.
//
//   system_start      keep DOS's break setting and start the clock
//   pc_start          install the program's own Ctrl-C and critical-error
//                     handlers (DOS puts the old ones back at exit)
#pragma once

void system_start();
void pc_start();
