// The AMIGA's side of every exchange, served over one byte stream until the
// client quits or the stream closes.
#pragma once

#include "sim/log.h"
#include "sim/options.h"
#include "sim/state.h"

enum class SessionEnd {
    Quit,     // the client sent OP_QUIT and had its ACK
    Closed,   // the stream closed (after a stall or silence too)
    Dropped,  // a drop on request: the caller closes the stream
    Idle,     // nothing received for the idle limit: the caller closes the stream
};

// Serves one session on fd (which stays open). Logs one line per exchange
// to log, each flushed before the answer that lets the client go on.
SessionEnd sim_serve_session(int fd, const SimState& state, const SimOptions& options, SimLog& log);
