/*
 * Connects the program's system calls to the host: printing and leaving go through the console,
 * settings come from the environment and the time from a steady clock. system_print keeps its last
 * text, because system_exit repeats it when the status is that of a refused setting. There is one
 * listener of each kind, and a null one is skipped.
 */
#include "platform/system.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/host/console/console_host.h"

namespace {

// The status of a refused setting, which the refusal printed last names.
constexpr int16_t EXIT_REFUSED_SETTING = 1;

PrintListener printListener = nullptr;
LineFaultListener lineFaultListener = nullptr;
std::string lastPrinted;

} // namespace

void console_listen_prints(PrintListener listener)
{
    printListener = listener;
}

void console_listen_line_faults(LineFaultListener listener)
{
    lineFaultListener = listener;
}

void system_print(const char* text)
{
    console_print(text);
    // Replaces the earlier text, so only what the last call printed can be repeated at exit.
    lastPrinted = text;
    if (printListener != nullptr) printListener(text);
}

void system_exit(int16_t status)
{
    console_finish();
    if (status == EXIT_REFUSED_SETTING && !lastPrinted.empty()) {
        // A script reads its refusals on standard error as well.
        while (!lastPrinted.empty() && lastPrinted.back() == '\n') lastPrinted.pop_back();
        console_tell_printed(lastPrinted);
    }
    std::exit(status);
}

LineVerdict system_line_fault(LineFault fault, const char* line)
{
    return lineFaultListener != nullptr ? lineFaultListener(fault, line) : LineVerdict::GO_ON;
}

const char* system_setting(const char* name)
{
    return std::getenv(name);
}

uint32_t system_millis()
{
    // Set by the first call, so the count starts near 0 there. It wraps after 2^32 milliseconds,
    // about 49.7 days.
    static const auto start = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}
