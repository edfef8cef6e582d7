// The simulated AMIGA inside another program (tovrel's TOVREL_COMn=sim[:DIR]),
// served on one end of a connected socket pair.
//
//   sim_in_process_start  serves the AMIGA's side on fd, on a thread of its
//                         own, session after session, with its state in
//                         stateDir ("" for a fresh temporary state, which a
//                         later start without a directory gets back, and
//                         which goes when the program ends) and misbehaviour
//                         from TOVREL_SIM_OPTIONS, logging to the state's
//                         sim.log. True: fd is the server's, closed when the
//                         line closes or a drop is reached. False with
//                         `error`: fd stays the caller's.
#pragma once

#include <string>

bool sim_in_process_start(int fd, const std::string& stateDir, std::string& error);
