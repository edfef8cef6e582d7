// The assembly entries (interrupt_entry.S).
//
//   interrupt_entry       hardware interrupt: saves every register, switches
//                         to a stack of its own, calls interruptHandler,
//                         sets interruptSeen, restores and returns
//   break_entry           int 23h: Ctrl-C and Ctrl-Break do not end the program
//   critical_error_entry  int 24h: the failing DOS call fails, no prompt
#pragma once

#include <cstdint>

#include "platform/pc.h"

extern "C" {
extern InterruptHandler interruptHandler;
extern volatile uint8_t interruptSeen;
void interrupt_entry();
void break_entry();
void critical_error_entry();
}
