// The simulated AMIGA inside another program, served on a thread on one
// end of a socket pair.
#include "sim/in_process.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/link_io.h"
#include "sim/log.h"
#include "sim/options.h"
#include "sim/session.h"
#include "sim/state.h"

namespace {

constexpr const char* OPTIONS_SETTING = "TOVREL_SIM_OPTIONS";

// Fresh temporary states: nobody else knows where they are, so they go when
// the program ends. A line opened again without a directory gets the last
// one back, so the AMIGA keeps its disk and files across a reopening.
std::mutex freshMutex;
std::vector<std::string>* freshStates = nullptr;
// Every server's log, closed at the end so that its state can go (Windows
// removes no directory with a file open in it).
std::vector<std::weak_ptr<SimLog>>* logs = nullptr;
std::once_flag endRegistered;

// The program ends while its servers may be mid-put (a client that
// abandoned a sendfile, then quit, or a signal): their temporaries go, and
// so do the fresh states.
void end_in_process_sims()
{
    sim_end_puts();
    std::lock_guard<std::mutex> lock(freshMutex);
    for (std::size_t i = 0; logs != nullptr && i < logs->size(); ++i) {
        if (std::shared_ptr<SimLog> log = (*logs)[i].lock()) {
            log->close();
        }
    }
    if (freshStates == nullptr) {
        return;
    }
    for (const std::string& dir : *freshStates) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

// Opens stateDir, or for "" the program's fresh state (made on first use).
bool open_state(const std::string& stateDir, SimState& state, std::string& error)
{
    if (!stateDir.empty()) {
        return state.open(stateDir, error);
    }
    std::lock_guard<std::mutex> lock(freshMutex);
    std::error_code ignored;
    if (freshStates != nullptr && !freshStates->empty() && std::filesystem::is_directory(freshStates->back(), ignored)) {
        return state.open(freshStates->back(), error);
    }
    if (!state.open("", error)) {
        return false;
    }
    if (freshStates == nullptr) {
        freshStates = new std::vector<std::string>;
    }
    freshStates->push_back(state.dir());
    return true;
}

}  // namespace

// May be called again for the same state once a line is closed.
bool sim_in_process_start(int fd, const std::string& stateDir, std::string& error)
{
    SimOptions options;
    const char* setting = std::getenv(OPTIONS_SETTING);
    if (setting != nullptr && !sim_parse_options(setting, options, error)) {
        error = std::string(OPTIONS_SETTING) + ": " + error;
        return false;
    }
    std::call_once(endRegistered, [] { std::atexit(end_in_process_sims); });
    auto state = std::make_shared<SimState>();
    if (!open_state(stateDir, *state, error)) {
        return false;
    }
    std::shared_ptr<SimLog> log = SimLog::open_file(state->dir() + "/sim.log", error, false);
    if (!log) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(freshMutex);
        if (logs == nullptr) {
            logs = new std::vector<std::weak_ptr<SimLog>>;
        }
        std::erase_if(*logs, [](const std::weak_ptr<SimLog>& held) { return held.expired(); });
        logs->push_back(log);
    }
    std::thread([fd, state, options, log] {
        // After a quit the line stays: a new session begins on it.
        while (sim_serve_session(fd, *state, options, *log) == SessionEnd::Quit) {
        }
        sim_link_close(fd);
    }).detach();
    return true;
}
