// The commands that are one short exchange or one single byte.
//
//   send_ok      a lone ACK, no answer awaited
//   send_ko      a lone 3, no answer awaited
//   set_motor    the motor of DF0:, and its light, off (0) or on (1)
//   quit_server  ends the server program; false when its ACK never came
#pragma once

#include <cstdint>

void send_ok();
void send_ko();
bool set_motor(int16_t on);
bool quit_server();
