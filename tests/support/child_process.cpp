/*
 * Starts a program with prepared arguments, environment and descriptors, gathers what it writes,
 * and collects its exit status. start() does the setup and forks; from then on the parent reads
 * through pump() alone, which appends to the collected strings and closes a descriptor at its end.
 * line(), wait_until() and finish() call pump() in loops against a deadline, so nothing is
 * collected between calls. A status_ of -1 means the program has not been reaped, and the signal
 * methods depend on that. Keys given in the options are typed by a separate thread, which is
 * joined before the descriptors are closed.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as "wait for ever". Fractions are cut
// off: 0.9 ms left gives 0.
int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

bool unset_matches(const std::vector<std::string>& unset, const std::string& entry)
{
    std::string name = entry.substr(0, entry.find('='));
    for (const std::string& u : unset) {
        // With a star, rfind(..., 0) can match only at position 0, so "AB*" takes "AB" and "ABC"
        // but not "XAB". Without one the whole name must be equal. The empty() test keeps back()
        // off an empty string.
        if (!u.empty() && u.back() == '*' ? name.rfind(u.substr(0, u.size() - 1), 0) == 0 : name == u) {
            return true;
        }
    }
    return false;
}

// Names that are about to be set are dropped from the inherited variables first, so none appears
// twice. The options' own entries are added after the filter and survive it: unsetting "AB*" while
// setting "ABC=1" leaves just "ABC=1".
std::vector<std::string> environment(const ChildProcess::Options& options)
{
    std::vector<std::string> unset = options.unset;
    for (const std::string& e : options.env) {
        unset.push_back(e.substr(0, e.find('=')));
    }
    std::vector<std::string> result;
    for (char** e = environ; *e != nullptr; ++e) {
        if (!unset_matches(unset, *e)) {
            result.emplace_back(*e);
        }
    }
    result.insert(result.end(), options.env.begin(), options.env.end());
    return result;
}

// execve() does not search PATH, so the search is done here, with this process's PATH and not one
// set in the options. A name with a slash is taken as it is; if relative, it is resolved after the
// child's chdir(). A name found nowhere comes back unchanged, and the failure shows at execve().
std::string program_path(const std::string& name)
{
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0;;) {
        size_t end = dirs.find(':', start);
        // With "/usr/bin:/bin" the first round has start 0 and end 8, the second start 9 and end
        // npos. The count npos - 9 is far too long, and substr() cuts it at the end of the string.
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) {
            return name;
        }
        start = end + 1;
    }
}

// The result points into the strings themselves, so they must stay alive and unchanged until
// execve(). The closing null is how execve() finds the end of either array.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (std::string& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

// write() may take only part of the bytes, so the rest is offered again. A failure other than an
// interruption, such as EPIPE when the reader has gone, ends the writing without a report.
void write_all(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Setting -1 makes a second call harmless; the number may by then belong to another descriptor.
void close_fd(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& command) : ChildProcess(command, Options{}) {}

ChildProcess::ChildProcess(const std::vector<std::string>& command, Options options)
{
    start(command, options);
}

void ChildProcess::start(const std::vector<std::string>& command, const Options& options)
{
    if (command.empty()) {
        throw std::invalid_argument("child: no command");
    }
    // Everything the child needs is made before the fork: after it, the
    // child only calls what is safe in a copy of a threaded process.
    std::string path = program_path(command[0]);
    std::vector<std::string> args = command;
    std::vector<std::string> env = environment(options);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    const char* directory = options.directory.empty() ? nullptr : options.directory.c_str();

    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    std::string slave;
    // Close-on-exec keeps these ends out of every program started later. One that inherited the
    // writing end would hold the pipe open, and its end would not be seen here.
    if (pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("child: no pipe");
    }
    if (options.errors == Errors::COLLECT && pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("child: no pipe");
    }
    if (options.input == Input::PIPE) {
        if (pipe2(in, O_CLOEXEC) != 0) {
            throw std::runtime_error("child: no pipe");
        }
    } else if (options.input == Input::TERMINAL) {
        // The master goes into in[1], so the parent's typing end is in the same place for a pipe
        // and a terminal. O_NOCTTY keeps it from becoming this process's controlling terminal.
        in[1] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (in[1] < 0 || grantpt(in[1]) != 0 || unlockpt(in[1]) != 0) {
            throw std::runtime_error("child: no pseudo-terminal");
        }
        slave = ptsname(in[1]);
    }

    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("child: cannot fork");
    }
    if (pid_ == 0) {
        // A blocked mask and ignored signals outlast execve(). Without this reset the program
        // would inherit them, including the SIGPIPE that start() ignores in the parent.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int number = 1; number < NSIG; ++number) {
            ::signal(number, SIG_DFL);
        }
        int input = -1;
        // setsid() must come first, because only a session leader can take a controlling terminal.
        // It also makes a new process group, so in both branches the group's number is the child's
        // pid, as signal_group() expects.
        if (options.input == Input::TERMINAL) {
            setsid();
            input = open(slave.c_str(), O_RDWR);
            ioctl(input, TIOCSCTTY, 0);
        } else {
            setpgid(0, 0);
            input = options.input == Input::PIPE ? in[0] : open("/dev/null", O_RDONLY);
        }
        // The copies made by dup2() do not carry close-on-exec, so 0, 1 and 2 stay open in the
        // program while the originals vanish.
        if (input < 0 || dup2(input, 0) < 0 || dup2(out[1], 1) < 0) {
            _exit(126);
        }
        if (options.errors == Errors::COLLECT) {
            dup2(err[1], 2);
        } else if (options.errors == Errors::MERGE) {
            dup2(out[1], 2);
        } else if (options.errors == Errors::DISCARD) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
        }
        if (directory != nullptr && chdir(directory) != 0) {
            _exit(126);
        }
        // execve() returns only on failure, so a program that cannot be run shows up as exit
        // status 127, and a failed step above as 126. _exit() leaves the parent's copied exit
        // handlers and unflushed buffers alone.
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }

    // While the parent held a writing end itself, reading would never reach the end and finish()
    // would wait until its deadline.
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    inFd_ = in[1];
    terminalInput_ = options.input == Input::TERMINAL;
    // pump() reads until nothing is left, so what it reads must not block. An input pipe stays
    // blocking, which lets write_all() wait for a slow reader.
    for (int fd : {outFd_, errFd_, inFd_}) {
        if (fd >= 0 && (fd != inFd_ || terminalInput_)) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    if (terminalInput_) {
        // A second descriptor for the same master: pump() can close this one when the terminal
        // ends while inFd_ stays valid for typing. dup() does not copy close-on-exec, so it is set
        // again.
        terminalFd_ = dup(inFd_);
        fcntl(terminalFd_, F_SETFD, FD_CLOEXEC);
    }
    if (options.input == Input::PIPE) {
        // A program that stops reading must not end the test.
        ::signal(SIGPIPE, SIG_IGN);
    }
    if (!options.keys.empty() && inFd_ >= 0) {
        int fd = inFd_;
        bool closeAtEnd = !terminalInput_;
        // On a pipe the thread owns the descriptor and closes it after the last step, which gives
        // the program its end of input. With inFd_ at -1, write_input() and close_input() do
        // nothing. A terminal's master stays shared and is closed by the destructor.
        if (closeAtEnd) {
            inFd_ = -1; // the typist's now
        }
        typist_ = std::thread([fd, closeAtEnd, steps = options.keys] {
            for (const KeyStep& step : steps) {
                std::this_thread::sleep_for(step.after);
                write_all(fd, step.keys);
            }
            if (closeAtEnd) {
                close(fd);
            }
        });
    }
}

ChildProcess::~ChildProcess()
{
    if (!finished_ && pid_ > 0) {
        signal_group(SIGTERM);
        finish(std::chrono::seconds(5));
    }
    // Destroying a thread that is still joinable would end the whole test process, and the typist
    // must be done before its descriptor is closed.
    if (typist_.joinable()) {
        typist_.join();
    }
    close_fd(inFd_);
    close_fd(outFd_);
    close_fd(errFd_);
    close_fd(terminalFd_);
}

void ChildProcess::write_input(const std::string& bytes)
{
    if (inFd_ >= 0) {
        if (terminalInput_) {
            // The master is non-blocking for reading; type in full regardless.
            for (size_t done = 0; done < bytes.size();) {
                ssize_t n = write(inFd_, bytes.data() + done, bytes.size() - done);
                if (n > 0) {
                    done += static_cast<size_t>(n);
                } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                    // The terminal takes no more for now. pump() empties what it shows meanwhile,
                    // since the program may itself be waiting for that to be read.
                    pump(std::chrono::milliseconds(5));
                } else {
                    return;
                }
            }
        } else {
            write_all(inFd_, bytes);
        }
    }
}

void ChildProcess::close_input()
{
    // Closing inFd_ would give a terminal's program no end of input while terminalFd_ holds the
    // same master.
    if (!terminalInput_) {
        close_fd(inFd_);
    }
}

// False only when all three descriptors are closed. A timeout or an interrupted poll() gives true,
// so callers need a deadline of their own.
bool ChildProcess::pump(std::chrono::milliseconds wait)
{
    pollfd watched[3];
    std::string* into[3];
    int* fds[3];
    nfds_t count = 0;
    for (auto [fd, text] : {std::pair{&outFd_, &output_}, {&errFd_, &errors_}, {&terminalFd_, &terminal_}}) {
        if (*fd >= 0) {
            watched[count] = {*fd, POLLIN, 0};
            into[count] = text;
            fds[count] = fd;
            ++count;
        }
    }
    if (count == 0) {
        return false;
    }
    if (poll(watched, count, static_cast<int>(wait.count())) <= 0) {
        return true;
    }
    for (nfds_t i = 0; i < count; ++i) {
        // Any event leads to a read, a hang-up included; that is how the end is noticed when no
        // data is left.
        if (watched[i].revents == 0) {
            continue;
        }
        char buffer[65536];
        ssize_t n;
        while ((n = read(*fds[i], buffer, sizeof buffer)) > 0) {
            into[i]->append(buffer, static_cast<size_t>(n));
        }
        // The end of a pipe, or a terminal whose program has gone (EIO).
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            close_fd(*fds[i]);
        }
    }
    return true;
}

// Lines already collected are returned even with no patience left. From "ab\ncd\n" the first call
// gives "ab" and sets lineStart_ to 3, the next gives "cd". An unfinished line is not consumed, so
// a later call can return it whole. An empty line also gives "".
std::string ChildProcess::line(std::chrono::milliseconds patience)
{
    auto deadline = Clock::now() + patience;
    size_t end;
    while ((end = output_.find('\n', lineStart_)) == std::string::npos) {
        if (Clock::now() >= deadline || outFd_ < 0) {
            return "";
        }
        if (!pump(std::chrono::milliseconds(remaining_ms(deadline)))) {
            return "";
        }
    }
    std::string first = output_.substr(lineStart_, end - lineStart_);
    lineStart_ = end + 1;
    return first;
}

bool ChildProcess::wait_until(const std::function<bool()>& check, std::chrono::milliseconds patience)
{
    auto deadline = Clock::now() + patience;
    while (!check()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        // Waits at most 100 ms at a time, so a check on something other than the output is
        // repeated even while the program is silent.
        if (!pump(std::chrono::milliseconds(std::min(remaining_ms(deadline), 100)))) {
            return check();
        }
    }
    return true;
}

bool ChildProcess::wait_for_terminal(const std::string& text, std::chrono::milliseconds patience)
{
    return wait_until([&] { return terminal_.find(text) != std::string::npos; }, patience);
}

// Collects the status once; the guard stops a second waitpid() on a pid that is no longer ours.
// Death by signal 9 gives 137, and signal_ tells it from a plain exit with 137.
void ChildProcess::reap(bool block)
{
    if (pid_ <= 0 || status_ >= 0) {
        return;
    }
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done != pid_) {
        return;
    }
    if (WIFSIGNALED(status)) {
        signal_ = WTERMSIG(status);
        status_ = 128 + signal_;
    } else {
        status_ = WEXITSTATUS(status);
    }
}

int ChildProcess::finish(std::chrono::milliseconds patience)
{
    if (finished_) {
        return status_;
    }
    auto deadline = Clock::now() + patience;
    for (;;) {
        reap(false);
        // Both conditions matter: output may remain in a pipe after the exit, and a program may
        // close its output and run on.
        bool pipesOpen = outFd_ >= 0 || errFd_ >= 0;
        // A terminal's master reads until its program has gone.
        if (status_ >= 0 && !pipesOpen) {
            break;
        }
        if (Clock::now() >= deadline) {
            timedOut_ = true;
            signal_group(SIGKILL);
            break;
        }
        // poll() does not see the program's exit, so the wait is short until reap() has the
        // status.
        pump(std::chrono::milliseconds(std::min(remaining_ms(deadline), status_ >= 0 ? 100 : 10)));
    }
    reap(true);
    // What the terminal showed before its program ended; after a kill, only
    // what is there already.
    auto drained = Clock::now() + std::chrono::seconds(timedOut_ ? 0 : 2);
    while ((outFd_ >= 0 || errFd_ >= 0 || terminalFd_ >= 0) && pump(std::chrono::milliseconds(timedOut_ ? 0 : 10))) {
        if (Clock::now() >= drained) {
            break;
        }
    }
    // The typist sleeps through its remaining pauses first, so this can return later than
    // patience.
    if (typist_.joinable()) {
        typist_.join();
    }
    finished_ = true;
    return status_;
}

void ChildProcess::signal(int number) const
{
    // With pid_ still -1, kill() would address every process it may signal; after the reaping, the
    // number may belong to another process.
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, number);
    }
}

void ChildProcess::signal_group(int number) const
{
    if (pid_ > 0 && status_ < 0) {
        ::kill(-pid_, number);
    }
}
