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
// programmed rate, as on a real line. TOVREL_PACE=1 paces every line
// (0 or unset: only those that say so).
//
// line_open_port: a backend that cannot be opened, or a setting that is
// malformed (a port number outside 0..65535, or 1..65535 for tcp:; a
// TOVREL_PACE other than 0 or 1), ends the program with one line naming the
// setting and the reason, and exit status 1. Before that end the program's
// refusal handler, when it registered one (line_register_refusal_handler),
// is told what failed, and may decide what more a person is told.
//
// line_register_in_process_sim: the far side of sim[:DIR], given by the
// program before its first line opens. The starter serves the AMIGA's side
// on `fd` (the other end of a connected socket pair, on a thread of its
// own) with its state in stateDir ("" for a fresh temporary state); it
// takes `fd` when it returns true, and gives `error` when it returns false.
// With none given, sim is refused: the program has no simulated AMIGA.
//
// line_reopen_port: the same setting opened again after its line went,
// without waiting for long and without ending the program: nullptr with
// `reason` ("SETTING: why") when it cannot be opened now. tcp-listen waits
// on the address it listened on before, and tcp: finishes a slow connect,
// in the line's thread: the line is then still coming (line_state WAITING),
// and `reason` says what it waits for.
#pragma once

#include <memory>
#include <string>

#include "platform/host/lines/line.h"

using InProcessSimStarter = bool (*)(int fd, const std::string& stateDir, std::string& error);

// A port that would not open at start-up: the setting (without ",paced"),
// the reason as printed, and for a serial device that would not open the
// system's error number (ENOTTY: it opened, but is no serial device).
struct LineRefusal {
    int com;
    std::string setting;
    std::string reason;
    bool device;
    int deviceError;
};

using LineRefusalHandler = void (*)(const LineRefusal& refusal);

void line_register_in_process_sim(InProcessSimStarter starter);
void line_register_refusal_handler(LineRefusalHandler handler);
std::unique_ptr<Line> line_open_port(int com);
std::unique_ptr<Line> line_reopen_port(int com, std::string& reason);
