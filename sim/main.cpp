// tovrel-amiga-sim: the simulated AMIGA server program on a TCP endpoint, a
// serial device or a new pseudo-terminal.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/device_lock.h"
#include "sim/link_io.h"
#include "sim/log.h"
#include "sim/options.h"
#include "sim/session.h"
#include "sim/state.h"
#include "sim/transport.h"

namespace {

constexpr const char* PROGRAM = "tovrel-amiga-sim";
constexpr long DEFAULT_BAUD = 19200;
constexpr long MAX_BAUD = 4000000;
constexpr long DEFAULT_IDLE_LIMIT_S = 60;
constexpr long MAX_IDLE_LIMIT_S = 86400;   // a day
constexpr std::size_t LINK_PATH_MAX = 4096;

const char* const USAGE =
    "Usage: tovrel-amiga-sim TRANSPORT [OPTION]...\n"
    "The simulated AMIGA server program of Tovrel Transfer.\n"
    "\n"
    "Transport (exactly one):\n"
    "  --listen HOST:PORT    serve TCP clients one after another (PORT 0: any free port)\n"
    "  --connect HOST:PORT   connect to a client listening there and serve it\n"
    "  --device PATH         serve a serial device (raw, 8N1, no flow control)\n"
    "  --pty                 make a pseudo-terminal and serve its master; the slave's\n"
    "                        name is the first line on standard output\n"
    "\n"
    "Options:\n"
    "  --baud N              rate of --device (default 19200)\n"
    "  --pty-link PATH       make PATH a symbolic link to the pty's slave\n"
    "  --state DIR           the AMIGA's state: df0.adf, kick.rom, files/ (made as needed;\n"
    "                        default: a fresh temporary directory)\n"
    "  --log FILE            append the exchange log to FILE (default: standard error)\n"
    "  --once                end after the first session\n"
    "  --exit-on-quit        end when a client quits (otherwise wait for the next session)\n"
    "  --idle-limit SECONDS  with --listen: end a session that has received nothing for\n"
    "                        SECONDS and serve the next client (default 60; 0: never)\n"
    "  --help                show this text\n"
    "\n"
    "Misbehaviour on request:\n";

enum class Transport { None, Listen, Connect, Device, Pty };

// What the command line asked for. The two Given flags exist because a value equal to its default
// does not show whether the user typed it, and parse_arguments() refuses those options with the
// wrong transport.
struct Arguments {
    Transport transport = Transport::None;
    std::string endpoint;
    long baud = DEFAULT_BAUD;
    bool baudGiven = false;
    std::string ptyLink;
    std::string stateDir;
    std::string logPath;
    bool once = false;
    bool exitOnQuit = false;
    long idleLimit = DEFAULT_IDLE_LIMIT_S;
    bool idleLimitGiven = false;
    bool help = false;
    SimOptions options;
};

// Undoes what would outlast the process, then lets the signal end it.
void on_signal(int number)
{
    sim_remove_pty_link();
    sim_remove_put_in_progress();
    sim_device_unlock();
    std::signal(number, SIG_DFL);
    // With the default action back in place, the same signal now ends the program, so the parent
    // sees a death by that signal and not an ordinary exit.
    std::raise(number);
}

// Walks the arguments once, with index on the flag in hand; each branch must move index past what
// it used, or the loop would not end. For "--listen localhost:0 --once" it goes 0, 2, 3. Rules
// between options are checked after the loop, so their order on the command line does not matter.
// False comes with error set, and parsed may then be half filled.
bool parse_arguments(const std::vector<std::string>& args, Arguments& parsed, std::string& error)
{
    std::size_t index = 0;
    auto value = [&](const std::string& flag, const char* what, std::string& out) {
        // An empty value counts as a missing one. That matters for --state, --log and --pty-link,
        // where an empty string in Arguments stands for "not given".
        if (index + 1 >= args.size() || args[index + 1].empty()) {
            error = flag + " needs " + what;
            return false;
        }
        out = args[index + 1];
        index += 2;
        return true;
    };
    auto transport = [&](Transport chosen, const std::string& flag) {
        if (parsed.transport != Transport::None) {
            error = "give only one of --listen, --connect, --device and --pty (" + flag + " is one too many)";
            return false;
        }
        parsed.transport = chosen;
        return true;
    };
    while (index < args.size()) {
        const std::string& flag = args[index];
        bool known = false;
        // The misbehaviour options get the first look. Success with known still false means the
        // flag is not one of them and index has not moved, so the chain below tries it.
        if (!sim_take_option(args, index, parsed.options, known, error)) {
            return false;
        }
        if (known) {
            continue;
        }
        if (flag == "--help" || flag == "-h") {
            parsed.help = true;
            ++index;
        } else if (flag == "--listen") {
            // The transport is claimed before its value is read, so a second transport is reported
            // as one too many even when its value is missing as well.
            if (!transport(Transport::Listen, flag) || !value(flag, "HOST:PORT", parsed.endpoint)) {
                return false;
            }
        } else if (flag == "--connect") {
            if (!transport(Transport::Connect, flag) || !value(flag, "HOST:PORT", parsed.endpoint)) {
                return false;
            }
        } else if (flag == "--device") {
            if (!transport(Transport::Device, flag) || !value(flag, "a device path", parsed.endpoint)) {
                return false;
            }
        } else if (flag == "--pty") {
            if (!transport(Transport::Pty, flag)) {
                return false;
            }
            ++index;
        } else if (flag == "--baud") {
            std::string text;
            if (!value(flag, "a rate", text)) {
                return false;
            }
            // Two tests: the number must lie in 1 to 4000000, and the system must also have that
            // rate. The second runs only once the first has filled in parsed.baud.
            if (!sim_parse_number(text, 1, MAX_BAUD, parsed.baud) || !sim_baud_supported(parsed.baud)) {
                error = "--baud needs a serial rate such as 9600, 19200 or 115200, not '" + text + "'";
                return false;
            }
            parsed.baudGiven = true;
        } else if (flag == "--pty-link") {
            if (!value(flag, "a path", parsed.ptyLink)) {
                return false;
            }
            if (parsed.ptyLink.size() >= LINK_PATH_MAX) {
                error = "--pty-link path is too long";
                return false;
            }
        } else if (flag == "--state") {
            if (!value(flag, "a directory", parsed.stateDir)) {
                return false;
            }
        } else if (flag == "--log") {
            if (!value(flag, "a file", parsed.logPath)) {
                return false;
            }
        } else if (flag == "--idle-limit") {
            std::string text;
            if (!value(flag, "a number of seconds", text)) {
                return false;
            }
            if (!sim_parse_number(text, 0, MAX_IDLE_LIMIT_S, parsed.idleLimit)) {
                error = "--idle-limit needs a number of seconds (0 to " + std::to_string(MAX_IDLE_LIMIT_S) +
                        "), not '" + text + "'";
                return false;
            }
            parsed.idleLimitGiven = true;
        } else if (flag == "--once") {
            parsed.once = true;
            ++index;
        } else if (flag == "--exit-on-quit") {
            parsed.exitOnQuit = true;
            ++index;
        } else {
            error = "unknown argument '" + flag + "'";
            return false;
        }
    }
    // Help needs no transport and skips the rules below. The loop has run to its end by now, so an
    // unknown argument beside --help is still an error.
    if (parsed.help) {
        return true;
    }
    if (parsed.transport == Transport::None) {
        error = "give one of --listen HOST:PORT, --connect HOST:PORT, --device PATH or --pty";
        return false;
    }
    // Even "--pty --baud 19200" is refused, though 19200 is the default anyway.
    if (parsed.baudGiven && parsed.transport != Transport::Device) {
        error = "--baud goes with --device only";
        return false;
    }
    // Only a listener has clients waiting behind a silent one; a line that
    // stays waits for its client as the AMIGA would.
    if (parsed.idleLimitGiven && parsed.transport != Transport::Listen) {
        error = "--idle-limit goes with --listen only";
        return false;
    }
    if (!parsed.ptyLink.empty() && parsed.transport != Transport::Pty) {
        error = "--pty-link goes with --pty only";
        return false;
    }
    return true;
}

// Returns the exit status, so that callers can report and leave in one statement.
int fail(const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", PROGRAM, message.c_str());
    return 1;
}

void say(const std::string& line)
{
    std::fprintf(stdout, "%s\n", line.c_str());
    // Into a pipe, standard output is buffered in blocks; without the flush a script waiting for
    // this line would wait on while the server already waits for its client.
    std::fflush(stdout);
}

// Serves one client at a time on a single SimState, opened once before the first accept, so all
// sessions of this run work on the same state directory. Each accepted descriptor is closed here
// after its session; the listener stays open until the loop is left.
int serve_listen(const Arguments& args, SimLog& log)
{
    std::string bound;
    std::string error;
    int listener = sim_listen(args.endpoint, bound, error);
    if (listener < 0) {
        return fail(error);
    }
    SimState state;
    if (!state.open(args.stateDir, error)) {
        return fail(error);
    }
    say("state " + state.dir());
    say("listening " + bound);
    // A client that sends nothing would keep every later one waiting.
    SimOptions options = args.options;
    // The idle limit reaches the sessions only through this copy, since args is const and the
    // other transports pass args.options as it is. A limit of 0 makes the reads wait without end.
    options.idleLimitSeconds = args.idleLimit;
    while (true) {
        std::string peer;
        int fd = sim_accept(listener, peer, error);
        if (fd < 0) {
            sim_link_close(listener);
            return fail(error);
        }
        SessionEnd end = sim_serve_session(fd, state, options, log);
        // Only after a quit is there a last answer the client may still be reading, so only then
        // is the close held back for it.
        if (end == SessionEnd::Quit) {
            sim_link_close_after_quit(fd);
        } else {
            sim_link_close(fd);
        }
        // --once leaves after the first session however it ended; --exit-on-quit leaves only after
        // a quit, so a client that was cut off or went silent is followed by the next accept.
        if (args.once || (args.exitOnQuit && end == SessionEnd::Quit)) {
            sim_link_close(listener);
            return 0;
        }
    }
}

// A line that stays (device, pty): session after session on the same fd,
// which the caller closes. Returns how the last session ended.
SessionEnd serve_line(int fd, const Arguments& args, const SimState& state, SimLog& log)
{
    while (true) {
        SessionEnd end = sim_serve_session(fd, state, args.options, log);
        // A quit leaves the line usable, so the next session can start on the same descriptor.
        // After another kind of end there is nothing left to serve, whatever the options say.
        if (end != SessionEnd::Quit || args.once || args.exitOnQuit) {
            // The caller closes the line next, so bytes still queued in a serial device have to
            // leave first.
            sim_link_drain(fd);
            return end;
        }
    }
}

// Makes the terminal, opens the state, announces both and serves the master until serve_line()
// gives up. The slave's descriptor is kept here as well and goes back together with the master at
// the end.
int serve_pty(const Arguments& args, SimLog& log)
{
    int slave = -1;
    std::string name;
    std::string error;
    int master = sim_open_pty(args.ptyLink, slave, name, error);
    if (master < 0) {
        return fail(error);
    }
    SimState state;
    if (!state.open(args.stateDir, error)) {
        // The pty already exists at this point, and its symbolic link would stay behind on an
        // early return.
        sim_remove_pty_link();
        return fail(error);
    }
    // The slave's name comes first, for scripts that start us and read it.
    say(name);
    say("state " + state.dir());
    SessionEnd end = serve_line(master, args, state, log);
    // Whether the session ended in a drop is passed on, since the pty's closing distinguishes that
    // case.
    sim_close_pty(master, slave, end == SessionEnd::Dropped);
    return 0;
}

}  // namespace

// Parses, installs the signal handlers, opens the log and hands over to the transport. The
// handlers come before any transport is opened, so a signal during set-up already goes through
// on_signal(). The exit status is 0 for a served run or --help and 1 for a failure, with the
// reason on standard error.
int main(int argc, char** argv)
{
    std::vector<std::string> argList(argv + 1, argv + argc);
    Arguments args;
    std::string error;
    if (!parse_arguments(argList, args, error)) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", PROGRAM, error.c_str(), PROGRAM);
        return 1;
    }
    if (args.help) {
        std::fputs(USAGE, stdout);
        std::fputs(SIM_OPTIONS_HELP, stdout);
        return 0;
    }
    sim_note_puts_for_signals();
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Where the system has them (POSIX; not Windows).
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef SIGHUP
    std::signal(SIGHUP, on_signal);
#endif

    // Declared outside the switch because the serving functions take the log by reference and need
    // it until they return. Without --log it borrows stderr, which SimLog does not close.
    std::unique_ptr<SimLog> log;
    if (args.logPath.empty()) {
        log = std::make_unique<SimLog>(stderr);
    } else if (!(log = SimLog::open_file(args.logPath, error))) {
        return fail(error);
    }

    switch (args.transport) {
    case Transport::Pty:
        return serve_pty(args, *log);
    case Transport::Listen:
        return serve_listen(args, *log);
    case Transport::Connect: {
        int fd = sim_connect(args.endpoint, error);
        SimState state;
        // The state is opened only if the connection was made, so error still holds the
        // connection's message when that was what failed.
        if (fd < 0 || !state.open(args.stateDir, error)) {
            return fail(error);
        }
        say("state " + state.dir());
        say("connected " + args.endpoint);
        SessionEnd end = sim_serve_session(fd, state, args.options, *log);
        if (end == SessionEnd::Quit) {
            sim_link_close_after_quit(fd);
        } else {
            sim_link_close(fd);
        }
        return 0;
    }
    case Transport::Device: {
        int fd = sim_open_device(args.endpoint, args.baud, error);
        SimState state;
        if (fd < 0 || !state.open(args.stateDir, error)) {
            return fail(error);
        }
        say("state " + state.dir());
        say("device " + args.endpoint + " " + std::to_string(args.baud));
        // Unlike a TCP connection, the device carries session after session; args.options goes in
        // without an idle limit from the command line, as --idle-limit is refused here.
        SessionEnd end = serve_line(fd, args, state, *log);
        sim_link_close(fd);
        // A serial line never ends by itself: an end means the device went away.
        return end == SessionEnd::Closed ? fail("'" + args.endpoint + "' closed") : 0;
    }
    case Transport::None:
        // Not reached in practice: parse_arguments() lets None through only with --help, which has
        // returned above.
        break;
    }
    return 1;
}
