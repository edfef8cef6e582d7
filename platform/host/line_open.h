// Choosing and opening a COM port's line backend. TOVREL_COM1..TOVREL_COM4
// name the far side of COM1..COM4:
//
//   PATH                    a serial device (USB adapter, /dev/serial/by-id/...,
//                           a pseudo-terminal): raw, no flow control, exclusive;
//                           follows the UART's rate, format, DTR and RTS
//   tcp:HOST:PORT           connect to a TCP server
//   tcp-listen:[HOST:]PORT  wait for one TCP client (127.0.0.1 unless a host is
//                           named; port 0 picks a free one, which is printed)
//   sim[:DIR]               the simulated AMIGA in process, state in DIR
//   loopback                every byte sent comes straight back
//   (unset)                 /dev/ttyS0../dev/ttyS3
//
// Any of them may end in ",paced": bytes then move no faster than the
// programmed rate, as on a real line. TOVREL_PACE=1 paces every line.
//
// A backend that cannot be opened ends the program with one line naming the
// port, the setting and the reason, and exit status 1.
#pragma once

#include <memory>

#include "platform/host/line.h"

std::unique_ptr<Line> line_open_port(int com);
