// What each platform's line_open.cpp gives the shared opening of a COM port
// (line_open_port.cpp): its TOVREL_COMn setting read, and its backend
// opened.
#pragma once

#include <memory>
#include <string>

#include "platform/host/lines/line.h"

// A COM port's setting as read from the environment.
struct PortSetting {
    std::string given;      // as the user wrote it (or the default device)
    std::string setting;    // without the ",paced" suffix
    std::string described;  // "COM1 (TOVREL_COM1=...)"
    bool paced = false;
};

// A failure, in the words the user sees; or, for a line that is still
// coming, what it waits for.
struct OpenError {
    std::string reason;
    bool deviceRefused = false;  // a serial device would not open
    int deviceError = 0;         // and the system's error number
};

// At start-up an opening may wait (for a connect, for the listener's
// client); a reopen never waits for long.
enum class OpenMode { START, REOPEN };

// False with `refusal` when the settings cannot be taken as they stand.
bool read_port_setting(int com, PortSetting& port, std::string& refusal);
// The backend `port` names, or nullptr with `error`.
std::unique_ptr<Line> open_setting(int com, const PortSetting& port, OpenMode mode, OpenError& error);
