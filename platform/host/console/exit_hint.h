// One hint line on standard error after a refusal at start-up, for a
// person reading it: which setting chooses a device, what the rates are,
// which group opens a device. Written at exit, once the console has given
// the terminal back; standard output keeps the refusal line alone.
//
//   exit_hint_set          the hint to write (the last one set wins)
//   exit_hint_for_printed  the hint a refusal printed by the program's own
//                          code calls for: a port or a rate
//
// Inline, so that every part of the host program that refuses can set it
// without linking one more file.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

inline std::string& exit_hint_pending()
{
    static std::string* text = new std::string;  // still there at exit
    return *text;
}

inline void exit_hint_write()
{
    const std::string& text = exit_hint_pending();
    if (!text.empty()) std::fprintf(stderr, "tovrel: %s\n", text.c_str());
}

inline void exit_hint_set(const std::string& text)
{
    static const bool registered = std::atexit(exit_hint_write) == 0;
    (void)registered;
    exit_hint_pending() = text;
}

inline void exit_hint_for_printed(const char* text)
{
    // The serial driver's refusals of a port (not 1 to 4, so no IRQ is
    // known) and of a rate.
    if (std::strcmp(text, "bad IRQ number\n") == 0) {
        exit_hint_set("ports are 1 to 4, and TOVREL_COM1=/dev/ttyUSB0 chooses COM1's device "
                      "(tovrel --ports lists them)");
    } else if (std::strcmp(text, "Invalid Baud Rate\n") == 0) {
        exit_hint_set("rates are numbers 0 to 9: 0 = 110, 1 = 300, 2 = 1200, 3 = 2400, 4 = 4800, "
                      "5 = 9600, 6 = 19200, 7 = 38400, 8 = 57600, 9 = 115200 bit/s");
    }
}
