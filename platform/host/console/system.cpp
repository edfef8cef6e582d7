#include "platform/system.h"

#include <chrono>
#include <cstdlib>

#include "platform/host/console/console_host.h"

namespace {
PrintListener printListener = nullptr;
}

void console_listen_prints(PrintListener listener)
{
    printListener = listener;
}

void system_print(const char* text)
{
    console_print(text);
    if (printListener != nullptr) printListener(text);
}

void system_exit(int16_t status)
{
    console_finish();
    std::exit(status);
}

const char* system_setting(const char* name)
{
    return std::getenv(name);
}

uint32_t system_millis()
{
    static const auto start = std::chrono::steady_clock::now();
    auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}
