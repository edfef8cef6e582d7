// The program's surroundings for the serial tests: settings the test sets,
// standard output captured, and system_exit thrown as ExitCalled so a
// refusal can be checked where it happens.
#pragma once

#include <cstdint>
#include <string>

struct ExitCalled {
    int16_t status;
};

void test_set_setting(const std::string& name, const std::string& value);
void test_clear_settings();
std::string test_take_output();
// What has been printed so far, left in place.
std::string test_output();

// Fresh emulated PC, empty driver queues, no settings, no output.
void test_fresh_machine();

// Wait for a condition with a generous deadline, idling the emulated
// processor (on its own thread only); false if it never held.
template <typename Condition>
bool test_wait_for(Condition condition);

#include <chrono>
#include <thread>

#include "platform/pc.h"

template <typename Condition>
bool test_wait_for(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        pc_idle();
    }
    return true;
}
