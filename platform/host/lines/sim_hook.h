// The in-process simulated AMIGA behind TOVREL_COMn=sim[:DIR]. The line
// backend makes a connected socket pair, keeps one end as its line and hands
// the other to the starter, which serves the AMIGA's side of the protocol on
// it (on a thread of its own) with its state in stateDir ("" for a fresh
// temporary state). The simulator registers the starter itself, so the
// client's code never names it.
#pragma once

#include <string>

using InProcessSimStarter = bool (*)(int fd, const std::string& stateDir, std::string& error);

void line_register_in_process_sim(InProcessSimStarter starter);
