// The simulated AMIGA's session, fed the fuzz bytes as its client's side of
// the stream, with a fresh state each run.
//
// Input: the session's bytes, then (taken from the end) the misbehaviour
// options. After each run the scratch directory must hold the state and
// nothing else: no path the client named may reach outside it, and no put
// temporary may be left once the session is over. A session that does not
// end when its input does is a hang, which the fuzzer's -timeout reports.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "sim/log.h"
#include "sim/options.h"
#include "sim/session.h"
#include "sim/state.h"

namespace {

constexpr std::size_t SESSION_BYTES_MAX = 1 << 16;
const std::string PUT_TEMPORARY_PREFIX = ".tovrel-put-";
constexpr std::size_t PUT_UNIQUE_LENGTH = 6;

// scratch/parent/state is the state; scratch/cwd the session's working
// directory. Each run starts from a fresh state.
std::string scratch;
std::string parent;
std::string stateDir;
std::string workDir;
SimLog* silentLog = nullptr;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "sim session: %s\n", what.c_str());
    std::abort();
}

std::set<std::string> entries(const std::string& dir)
{
    std::set<std::string> names;
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) {
        fail("cannot list " + dir);
    }
    while (dirent* entry = ::readdir(stream)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    ::closedir(stream);
    return names;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

void remove_tree(const std::string& path)
{
    ::nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void remove_scratch()
{
    remove_tree(scratch);
}

// The shape of the server's own put temporaries. A client may name a file
// so too; only one whose name it never sent counts as left over.
bool put_temporary(const std::string& name, const std::string& sent)
{
    if (name.size() != PUT_TEMPORARY_PREFIX.size() + PUT_UNIQUE_LENGTH || name.rfind(PUT_TEMPORARY_PREFIX, 0) != 0) {
        return false;
    }
    for (std::size_t i = PUT_TEMPORARY_PREFIX.size(); i < name.size(); ++i) {
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return sent.find(name) == std::string::npos;
}

// Everything under dir must be a plain file or directory, and no put may
// have been left half-done.
void check_tree(const std::string& dir, const std::string& sent)
{
    for (const std::string& name : entries(dir)) {
        std::string path = dir + "/" + name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            fail("cannot stat " + path);
        }
        if (S_ISDIR(info.st_mode)) {
            check_tree(path, sent);
        } else if (!S_ISREG(info.st_mode)) {
            fail("not a plain file: " + path);
        } else if (put_temporary(name, sent)) {
            fail("put temporary left after the session: " + path);
        }
    }
}

void check_scratch(const std::string& sent)
{
    if (entries(scratch) != std::set<std::string>{"parent", "cwd"}) {
        fail("something was made beside the state's parent in " + scratch);
    }
    if (entries(parent) != std::set<std::string>{"state"}) {
        fail("something was made beside the state in " + parent);
    }
    if (!entries(workDir).empty()) {
        fail("something was made in the session's working directory " + workDir);
    }
    std::set<std::string> top = entries(stateDir);
    for (const std::string& name : top) {
        if (name != "df0.adf" && name != "kick.rom" && name != "files") {
            fail("unexpected entry in the state: " + name);
        }
    }
    check_tree(stateDir, sent);
}

SimOptions take_options(FuzzedDataProvider& input)
{
    SimOptions options;
    options.junkBeforeAck = input.ConsumeIntegralInRange(0, 3);
    // -1 is off; otherwise a count of exchanges or blocks.
    auto count = [&input] { return static_cast<long>(input.ConsumeIntegralInRange(-1, 8)); };
    options.silentAfter = count();
    options.dropAfter = count();
    options.stallInBlock = count();
    return options;
}

void serve(const std::vector<std::uint8_t>& bytes, const SimOptions& options)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        fail("socketpair");
    }
    int client = fds[0];
    int server = fds[1];
    // The client writes its bytes and ends its side; whatever the server
    // answers is read and dropped so that it never blocks on a full socket.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t sent = ::send(client, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent <= 0) {
                break;
            }
            done += static_cast<std::size_t>(sent);
        }
        ::shutdown(client, SHUT_WR);
    });
    std::thread reader([&] {
        char sink[1 << 16];
        while (::read(client, sink, sizeof sink) > 0) {
        }
    });

    SimState state;
    std::string error;
    if (!state.open(stateDir, error)) {
        fail("cannot open the state: " + error);
    }
    sim_serve_session(server, state, options, *silentLog);
    ::shutdown(server, SHUT_RDWR);
    writer.join();
    reader.join();
    ::close(server);
    ::close(client);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char pattern[] = "/tmp/tovrel-fuzz-sim-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        fail("mkdtemp");
    }
    scratch = pattern;
    parent = scratch + "/parent";
    stateDir = parent + "/state";
    workDir = scratch + "/cwd";
    if (::mkdir(parent.c_str(), 0755) != 0 || ::mkdir(workDir.c_str(), 0755) != 0) {
        fail("cannot make the scratch directories");
    }
    std::atexit(remove_scratch);
    std::FILE* devNull = std::fopen("/dev/null", "w");
    if (devNull == nullptr) {
        fail("cannot open /dev/null");
    }
    silentLog = new SimLog(devNull);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    SimOptions options = take_options(input);
    std::vector<std::uint8_t> bytes = input.ConsumeRemainingBytes<std::uint8_t>();
    if (bytes.size() > SESSION_BYTES_MAX) {
        bytes.resize(SESSION_BYTES_MAX);
    }

    remove_tree(stateDir);
    static const int home = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (home < 0 || ::chdir(workDir.c_str()) != 0) {
        fail("cannot enter " + workDir);
    }
    serve(bytes, options);
    if (::fchdir(home) != 0) {
        fail("cannot go back to the fuzzer's directory");
    }
    check_scratch(std::string(bytes.begin(), bytes.end()));
    return 0;
}
