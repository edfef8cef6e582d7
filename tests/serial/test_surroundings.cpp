/*
 * Answers the system and console calls from memory, so a test can set what system_setting returns
 * and read back what system_print wrote. One mutex guards both the settings and the captured text,
 * because other threads may print while the test looks. test_fresh_machine resets the emulated PC
 * first, then the queues and counters, then settings and output.
 */
#include "test_surroundings.h"

#include <chrono>
#include <map>
#include <mutex>

#include "platform/console.h"
#include "platform/host/machine/pc_emulator.h"
#include "platform/system.h"
#include "serial/link_state.h"
#include "serial/queue.h"

namespace {
std::mutex surroundings;
std::map<std::string, std::string> settings;
std::string output;

void empty(ByteQueue& queue)
{
    queue.readIndex = 0;
    queue.writeIndex = 0;
    queue.count.store(0);
}
}  // namespace

void test_set_setting(const std::string& name, const std::string& value)
{
    std::lock_guard<std::mutex> guard(surroundings);
    settings[name] = value;
}

void test_clear_settings()
{
    std::lock_guard<std::mutex> guard(surroundings);
    settings.clear();
}

std::string test_take_output()
{
    std::lock_guard<std::mutex> guard(surroundings);
    std::string taken;
    taken.swap(output);
    return taken;
}

std::string test_output()
{
    std::lock_guard<std::mutex> guard(surroundings);
    return output;
}

void test_fresh_machine()
{
    pc_emulator_reset();
    // Interrupts stay off until the queues and counters are cleared, so no handler meets indexes
    // that disagree with the count.
    pc_disable_interrupts();
    empty(receiveQueue);
    empty(transmitQueue);
    transmitterEmptySeen = 0;
    overrunCount = 0;
    pc_enable_interrupts();
    test_clear_settings();
    test_take_output();
}

void system_print(const char* text)
{
    std::lock_guard<std::mutex> guard(surroundings);
    output += text;
}

void system_exit(int16_t status)
{
    throw ExitCalled{status};
}

const char* system_setting(const char* name)
{
    std::lock_guard<std::mutex> guard(surroundings);
    auto found = settings.find(name);
    // The pointer leads into the map's own string, so it lasts until that setting is changed or
    // cleared.
    return found == settings.end() ? nullptr : found->second.c_str();
}

uint32_t system_millis()
{
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

bool console_take_break()
{
    return false;
}
