// The client's platform for the fuzz targets: a console that records what
// is written and plays scripted keys, a fake clock that moves only while the
// client idles, DOS files in memory, and the line to a model AMIGA
// (amiga_model.h). Every run starts with harness_start.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// --- console and clock ---

struct ConsoleState {
    std::string output;                      // every byte console_write got
    std::string keys;                        // scripted keys, read in turn
    std::size_t nextKey = 0;
    std::size_t readsAfterEnd = 0;
    int breaksTyped = 0;                     // Escapes typed while a wait may see them
    int breaksTaken = 0;                     // seen by console_take_break
    bool breaksFromKeys = false;             // take 3 and 27 out of keys too, as piped input does
    std::function<void(std::size_t)> onKey;  // before key nextKey is read
};
ConsoleState& console_state();

inline constexpr std::uint32_t IDLE_MILLIS = 10;
// A wait of this much fake time is a hang.
inline constexpr std::uint32_t HANG_MILLIS = 24u * 3600u * 1000u;
std::uint32_t clock_now();

// --- files ---

struct MemoryFiles {
    // Keys are lowercase DOS paths below the root, '\' between components,
    // "" for the root itself.
    std::map<std::string, Bytes> files;
    std::set<std::string> dirs{""};
    std::string cwd;
    long writeBudget = -1;   // bytes the disk still takes; -1: no end
};
MemoryFiles& memory_files();
// Empty: the root alone, no open files.
void memory_files_reset();
// The key of a DOS path; false when it is malformed or names another drive.
bool memory_key(const char* dosPath, std::string& key);

// --- the run ---

struct HarnessSettings {
    std::string timeoutSeconds = "2";
};

// Fresh console, clock, files and settings; keys are the scripted keys.
void harness_start(const std::string& keys, const HarnessSettings& settings = {});

// Runs the program's code; true when it returned, false when it called
// system_exit (whose status is then in exitStatus).
bool harness_run(void (*body)(), int& exitStatus);

// With TOVREL_FUZZ_SHOW set, writes the run's keys and output to stderr:
// what a corpus entry does, seen by running the target on it.
void harness_show();

// Reports a broken invariant with the run's output and aborts.
[[noreturn]] void harness_fail(const std::string& what);
