#include "platform/host/console/terminal_mode.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int INPUT_FD = STDIN_FILENO;
constexpr int OUTPUT_FD = STDOUT_FILENO;
constexpr char AUTO_WRAP_OFF[] = "\x1b[?7l";
constexpr char AUTO_WRAP_ON[] = "\x1b[?7h";

// Asked to end: the program ends through its normal exit on the main thread.
const int ASKED_SIGNALS[] = {SIGTERM, SIGHUP, SIGINT};
// Ended at once, the terminal given back.
const int LEAVING_SIGNALS[] = {SIGQUIT};
const int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Everything here is read by the signal handlers: fixed records only.
struct TerminalState {
    bool inputSaved;
    bool outputSaved; // a terminal of its own, not the input's
    bool outputIsTerminal;
    termios inputModes;
    termios outputModes;
    termios inputRaw;
    termios outputRaw;
    int wakePipe[2];
};

TerminalState state = {false, false, false, {}, {}, {}, {}, {-1, -1}};
volatile sig_atomic_t entered = 0;
volatile sig_atomic_t redrawPending = 0;
volatile sig_atomic_t askedSignal = 0; // the first SIGTERM, SIGHUP or SIGINT
volatile sig_atomic_t nudging = 0;     // the main thread is sent the signal again
bool catching = false;

void write_all(int fd, const char* bytes, size_t size)
{
    while (size > 0) {
        ssize_t done = write(fd, bytes, size);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return;
        }
        bytes += done;
        size -= static_cast<size_t>(done);
    }
}

void apply_ours()
{
    if (state.inputSaved) {
        tcsetattr(INPUT_FD, TCSANOW, &state.inputRaw);
    }
    if (state.outputSaved) {
        tcsetattr(OUTPUT_FD, TCSANOW, &state.outputRaw);
    }
    if (state.outputIsTerminal) {
        write_all(OUTPUT_FD, AUTO_WRAP_OFF, sizeof AUTO_WRAP_OFF - 1);
    }
}

// when: TCSAFLUSH on the way out (typed-ahead keys and late replies are
// not left for the next program), TCSANOW from a signal handler.
void give_back(int when)
{
    if (state.outputIsTerminal) {
        write_all(OUTPUT_FD, AUTO_WRAP_ON, sizeof AUTO_WRAP_ON - 1);
    }
    if (state.inputSaved) {
        tcsetattr(INPUT_FD, when, &state.inputModes);
    }
    if (state.outputSaved) {
        tcsetattr(OUTPUT_FD, when, &state.outputModes);
    }
}

void poke_wake_pipe()
{
    if (state.wakePipe[1] >= 0) {
        char byte = 1;
        [[maybe_unused]] ssize_t ignored = write(state.wakePipe[1], &byte, 1);
    }
}

void wake()
{
    redrawPending = 1;
    poke_wake_pipe();
}

void make_wake_pipe()
{
    if (state.wakePipe[0] >= 0) {
        return;
    }
    if (pipe(state.wakePipe) == 0) {
        for (int fd : state.wakePipe) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    } else {
        state.wakePipe[0] = state.wakePipe[1] = -1;
    }
}

bool on_main_thread()
{
    return syscall(SYS_gettid) == getpid();
}

// Only notes the request: the main thread sees it at its next console
// operation or wait (the wake pipe ends a wait for keys), and a blocking
// call of its own ends early, as the handler does not restart it. A second
// request ends the program at once.
void on_asked_signal(int number)
{
    int savedErrno = errno;
    if (nudging && on_main_thread()) {
        nudging = 0;
    } else if (askedSignal != 0) {
        if (entered) {
            entered = 0;
            give_back(TCSANOW);
        }
        signal(number, SIG_DFL);
        raise(number);
    } else {
        askedSignal = number;
        poke_wake_pipe();
        if (!on_main_thread()) {
            nudging = 1;
            syscall(SYS_tgkill, getpid(), getpid(), number);
        }
    }
    errno = savedErrno;
}

void on_leaving_signal(int number)
{
    int savedErrno = errno;
    if (entered) {
        entered = 0;
        give_back(TCSANOW);
    }
    signal(number, SIG_DFL);
    raise(number);
    errno = savedErrno;
}

void on_stop(int)
{
    int savedErrno = errno;
    if (entered) {
        give_back(TCSANOW);
    }
    signal(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    raise(SIGTSTP);
    // Continued: the terminal may have been used by others meanwhile.
    struct sigaction again = {};
    again.sa_handler = on_stop;
    sigemptyset(&again.sa_mask);
    sigaction(SIGTSTP, &again, nullptr);
    if (entered) {
        apply_ours();
        wake();
    }
    errno = savedErrno;
}

void on_resize(int)
{
    int savedErrno = errno;
    wake();
    errno = savedErrno;
}

void install(int number, void (*handler)(int), int flags)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
}

bool same_terminal(int a, int b)
{
    struct stat first = {};
    struct stat second = {};
    return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_rdev == second.st_rdev;
}

void make_raw_input(termios& modes)
{
    modes.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    modes.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
}

} // namespace

void terminal_catch_signals()
{
    if (catching) {
        return;
    }
    catching = true;
    make_wake_pipe();
    for (int number : ASKED_SIGNALS) {
        install(number, on_asked_signal, 0);
    }
}

int terminal_asked_to_end()
{
    return askedSignal;
}

void terminal_end_by_signal()
{
    int number = askedSignal;
    if (number == 0) {
        return;
    }
    signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(number);
}

bool terminal_enter(bool inputIsTerminal, bool outputIsTerminal)
{
    if (entered || (!inputIsTerminal && !outputIsTerminal)) {
        return false;
    }
    make_wake_pipe();

    if (inputIsTerminal && tcgetattr(INPUT_FD, &state.inputModes) == 0) {
        state.inputSaved = true;
        state.inputRaw = state.inputModes;
        make_raw_input(state.inputRaw);
        if (outputIsTerminal && same_terminal(INPUT_FD, OUTPUT_FD)) {
            state.inputRaw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        }
    }
    state.outputIsTerminal = outputIsTerminal;
    if (outputIsTerminal && !(state.inputSaved && same_terminal(INPUT_FD, OUTPUT_FD))
        && tcgetattr(OUTPUT_FD, &state.outputModes) == 0) {
        state.outputSaved = true;
        state.outputRaw = state.outputModes;
        // Keys come from elsewhere: typing here must not disturb the screen,
        // and Ctrl-C still ends the program.
        state.outputRaw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        state.outputRaw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
        state.outputRaw.c_cc[VMIN] = 1;
        state.outputRaw.c_cc[VTIME] = 0;
    }

    for (int number : LEAVING_SIGNALS) {
        install(number, on_leaving_signal, 0);
    }
    for (int number : CRASH_SIGNALS) {
        install(number, on_leaving_signal, SA_NODEFER | SA_RESETHAND);
    }
    install(SIGTSTP, on_stop, 0);
    install(SIGWINCH, on_resize, SA_RESTART);
    entered = 1;
    apply_ours();
    return true;
}

void terminal_leave()
{
    if (!entered) {
        return;
    }
    entered = 0;
    give_back(TCSAFLUSH);
}

bool terminal_size(int16_t& width, int16_t& height)
{
    winsize size = {};
    if (ioctl(OUTPUT_FD, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
        return false;
    }
    width = static_cast<int16_t>(size.ws_col > 32767 ? 32767 : size.ws_col);
    height = static_cast<int16_t>(size.ws_row > 32767 ? 32767 : size.ws_row);
    return true;
}

int terminal_wake_fd()
{
    return state.wakePipe[0];
}

bool terminal_take_redraw()
{
    if (!redrawPending) {
        return false;
    }
    redrawPending = 0;
    char bytes[64];
    while (state.wakePipe[0] >= 0 && read(state.wakePipe[0], bytes, sizeof bytes) > 0) {
    }
    return true;
}

int terminal_reply_fd()
{
    if (!state.outputIsTerminal) {
        return -1;
    }
    if (state.inputSaved && same_terminal(INPUT_FD, OUTPUT_FD)) {
        return INPUT_FD;
    }
    const char* name = ttyname(OUTPUT_FD);
    if (name == nullptr) {
        return -1;
    }
    return open(name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}
