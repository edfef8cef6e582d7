// The commands that are one short exchange or one single byte.
//
//   send_ok       a lone ACK, no answer awaited
//   send_ko       a lone 3, no answer awaited
//   switch_motor  the motoron / motoroff command
//   set_motor     the motor exchange itself: DF0:'s motor, and its light,
//                 off (0) or on (1); also ends both disk transfers
//   quit_server   ends the server program; false when its ACK never came
//                 or the line was closed
// Each answers whether it did what it was asked.
#pragma once

#include <cstdint>

bool send_ok();
bool send_ko();
bool switch_motor(int16_t on);
bool set_motor(int16_t on);
bool quit_server();
