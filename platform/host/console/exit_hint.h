// One hint line on standard error after a refusal at start-up, for a
// person reading it (the program decides which: app/host/hints.h). Written
// at exit, once the console has given the terminal back; standard output
// keeps the refusal line alone.
//
//   exit_hint_set          the hint to write (the last one set wins)
//
// Inline, so that every part of the host program that refuses can set it
// without linking one more file.
#pragma once

#include <cstdio>
#include <cstdlib>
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

