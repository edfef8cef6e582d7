// Sessions that meet stops, dead lines and failures: the AMIGA's log and
// files, the PC's files and the exit status are checked after each.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "peer.h"
#include "sim_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
constexpr size_t TRACK = 5632;
constexpr size_t IMAGE = 160 * TRACK;
constexpr size_t BIG = 1 << 20;
const std::string ESC = "\x1b";

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Nothing of an old exchange was ever taken as a command by the AMIGA.
void expect_no_stray_commands(const std::vector<std::string>& log)
{
    EXPECT_EQ(count_prefix(log, "UNKNOWN"), 0u);
    EXPECT_EQ(count_prefix(log, "STRAY"), 0u);
}

constexpr auto PATIENCE = std::chrono::seconds(60);   // for what must come, however loaded the machine

// Waits until check holds; false after PATIENCE.
bool eventually(const std::function<bool()>& check)
{
    auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (!check()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
}

// Waits for a log (or any file of lines) to hold count lines with prefix.
bool log_shows(const std::string& path, const std::string& prefix, size_t count = 1)
{
    return eventually([&] { return count_prefix(lines_of(read_text(path)), prefix) >= count; });
}

size_t occurrences(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// The client typed to as the test sees it get on: keys go when the test
// has seen what they answer, never after a pause.
class Typed {
public:
    Typed(const std::string& pc, const std::vector<std::string>& env) : child_({TOVREL_BINARY, "1", "9"}, options(pc, env))
    {
    }
    void type(const std::string& keys) { child_.write_input(keys); }
    // Waits for count lines of the transcript that hold text (a line is
    // there once the screen has moved past it).
    bool shows(const std::string& text, size_t count = 1)
    {
        return child_.wait_until([&] { return occurrences(child_.output(), text) >= count; }, PATIENCE);
    }
    // Ends the input, then waits: the exit status, -1 after a kill.
    int finish()
    {
        child_.close_input();
        int status = child_.finish(PATIENCE);
        return child_.signalled() ? -1 : status;
    }
    const std::string& transcript() const { return child_.output(); }

private:
    static ChildProcess::Options options(const std::string& pc, const std::vector<std::string>& env)
    {
        ChildProcess::Options options;
        options.env = env;
        options.unset = {"TOVREL_*"};
        options.directory = pc;
        options.input = ChildProcess::Input::PIPE;
        return options;
    }
    ChildProcess child_;
};

class SessionSurvives : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(state + "/files");
        fs::create_directory(pc);
        write_file(state + "/files/big.bin", pattern_block(BIG, 1));
        write_file(pc + "/up.bin", pattern_block(BIG, 2));
        write_file(pc + "/img.adf", pattern_block(IMAGE, 3));
    }

    // The client on the in-process AMIGA, its state in `state`; a server
    // without the extended link, whose blocks and exchanges these count.
    std::unique_ptr<ClientRun> run(std::vector<KeyStep> steps, const std::string& simOptions,
                                   std::vector<std::string> env = {})
    {
        env.push_back("TOVREL_COM1=sim:" + state);
        env.push_back("TOVREL_SIM_OPTIONS=--seed-only " + simOptions);
        return std::make_unique<ClientRun>(pc, env, std::move(steps), std::vector<std::string>{"1", "9"});
    }
    // The same, typed to as it goes.
    std::unique_ptr<Typed> start(const std::string& simOptions, std::vector<std::string> env = {})
    {
        env.push_back("TOVREL_COM1=sim:" + state);
        env.push_back("TOVREL_SIM_OPTIONS=--seed-only " + simOptions);
        return std::make_unique<Typed>(pc, env);
    }
    bool sim_log_shows(const std::string& prefix) const { return log_shows(state + "/sim.log", prefix); }
    // A put's temporary in files/: the AMIGA is taking a file.
    bool put_begun() const
    {
        return eventually([&] {
            std::error_code ignored;
            for (const auto& entry : fs::directory_iterator(state + "/files", ignored)) {
                if (entry.path().filename().string().rfind(".tovrel-put-", 0) == 0) {
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<std::string> sim_log() const { return lines_of(read_text(state + "/sim.log")); }
    Bytes disk_tracks(const Bytes& disk, size_t first, size_t count) const
    {
        return Bytes(disk.begin() + first * TRACK, disk.begin() + (first + count) * TRACK);
    }

    TempDir scratch;
    std::string work = scratch.path();
    std::string state = work + "/amiga";
    std::string pc = work + "/pc";
};

// The first reproduction: a stopped getfile, then getrom.
TEST_F(SessionSurvives, AStoppedGetFileLeavesTheAmigaInStepForTheRom)
{
    auto client = start("--delay 20");
    client->type("getfile big.bin\r\n");
    ASSERT_TRUE(sim_log_shows("GET_FILE \"big.bin\" 1048576 bytes"));
    client->type(ESC);
    ASSERT_TRUE(client->shows("Stopped at a key press")) << client->transcript();
    client->type("getrom kick.rom\r\nmotoroff\r\nquit\r\n");
    EXPECT_EQ(client->finish(), 2) << client->transcript();
    auto screen = lines_of(client->transcript());
    EXPECT_TRUE(has_line(screen, "Stopped at a key press: the AMIGA is in step.")) << client->transcript();
    EXPECT_TRUE(has_line(screen, "Nothing was stored: no file big.bin was made."));
    EXPECT_FALSE(fs::exists(pc + "/big.bin"));
    EXPECT_EQ(read_file(pc + "/kick.rom"), read_file(state + "/kick.rom"));
    auto log = sim_log();
    EXPECT_TRUE(has_line(log, "GET_FILE \"big.bin\" 1048576 bytes"));
    EXPECT_TRUE(has_line(log, "GET_ROM"));
    EXPECT_TRUE(has_line(log, "MOTOR 0"));
    EXPECT_TRUE(has_line(log, "QUIT"));
    expect_no_stray_commands(log);
}

// The second reproduction, and the same after a stopped getdisk:
// the senddisk that follows writes exactly its tracks.
TEST_F(SessionSurvives, AStoppedFetchIsFollowedByASendDiskOfExactlyItsTracks)
{
    for (const auto& [fetch, begun] : {std::pair<std::string, std::string>{"getrom k.rom", "GET_ROM"},
                                       {"getdisk wb.adf", "READ_TRACK 0"}}) {
        SCOPED_TRACE(fetch);
        fs::remove(state + "/sim.log");
        auto client = start("--delay 20");
        client->type(fetch + "\r\n");
        ASSERT_TRUE(sim_log_shows(begun));
        client->type(ESC);
        ASSERT_TRUE(client->shows("Stopped at a key press")) << client->transcript();
        client->type("senddisk img.adf 0 3\r\nquit\r\n");
        EXPECT_EQ(client->finish(), 2) << client->transcript();
        auto screen = lines_of(client->transcript());
        EXPECT_TRUE(has_line(screen, "Finished sending tracks.")) << client->transcript();
        EXPECT_EQ(disk_tracks(read_file(state + "/df0.adf"), 0, 4), disk_tracks(read_file(pc + "/img.adf"), 0, 4));
        auto log = sim_log();
        EXPECT_EQ(count_prefix(log, "WRITE_TRACK"), 4u);
        for (const char* track : {"WRITE_TRACK 0", "WRITE_TRACK 1", "WRITE_TRACK 2", "WRITE_TRACK 3", "END_WRITE 0"}) {
            EXPECT_TRUE(has_line(log, track)) << track;
        }
        expect_no_stray_commands(log);
        EXPECT_FALSE(fs::exists(pc + "/k.rom"));
        EXPECT_FALSE(fs::exists(pc + "/wb.adf"));
    }
}

// A stopped senddisk ends after the track in hand, then ends the write and
// switches the motor off; a stopped sendfile sends the rest of the file.
TEST_F(SessionSurvives, StoppedSendsEndInStep)
{
    Bytes before = read_file(state + "/df0.adf"); // made by a first session
    if (before.empty()) {
        auto first = run({{milliseconds(0), "motoroff\r\n"}}, "");
        ASSERT_EQ(first->finish(), 0) << first->transcript();
        before = read_file(state + "/df0.adf");
    }
    auto client = start("--delay 10");
    client->type("senddisk img.adf\r\n");
    ASSERT_TRUE(sim_log_shows("WRITE_TRACK 0"));
    client->type(ESC);
    ASSERT_TRUE(client->shows("the rest of the range was not.")) << client->transcript();
    client->type("sendfile up.bin\r\n");
    ASSERT_TRUE(put_begun()) << client->transcript();
    client->type(ESC);
    ASSERT_TRUE(client->shows("The whole file was sent all the same")) << client->transcript();
    client->type("quit\r\n");
    EXPECT_EQ(client->finish(), 2) << client->transcript();
    auto screen = lines_of(client->transcript());
    auto log = sim_log();
    size_t written = count_prefix(log, "WRITE_TRACK");
    ASSERT_GT(written, 0u);
    ASSERT_LT(written, 160u);
    EXPECT_TRUE(has_line(screen, "Tracks 0 to " + std::to_string(written - 1) + " were written, the rest of the range was not."))
        << client->transcript();
    Bytes disk = read_file(state + "/df0.adf");
    Bytes image = read_file(pc + "/img.adf");
    EXPECT_EQ(disk_tracks(disk, 0, written), disk_tracks(image, 0, written));
    EXPECT_EQ(disk_tracks(disk, written, 160 - written), disk_tracks(before, written, 160 - written));
    auto end = std::find(log.begin(), log.end(), "END_WRITE 0");
    ASSERT_NE(end, log.end());
    EXPECT_EQ(*(end + 1), "MOTOR 0");

    EXPECT_TRUE(has_line(screen, "The whole file was sent all the same: the AMIGA has it complete."));
    EXPECT_EQ(read_file(state + "/files/up.bin"), read_file(pc + "/up.bin"));
    EXPECT_TRUE(has_line(log, "QUIT"));
    expect_no_stray_commands(log);
}

// A second stop abandons: the AMIGA is left in the old exchange, and the
// next commands find out without sending it anything it could take.
TEST_F(SessionSurvives, AnAbandonedExchangeIsNeverTakenForTheNextOnes)
{
    auto client = start("--delay 20", {"TOVREL_TIMEOUT=2"});
    client->type("getfile big.bin\r\n");
    ASSERT_TRUE(sim_log_shows("GET_FILE \"big.bin\" 1048576 bytes"));
    client->type(ESC + ESC);
    ASSERT_TRUE(client->shows("Abandoned:")) << client->transcript();
    client->type("motoron\r\nquit\r\n");
    EXPECT_EQ(client->finish(), 2) << client->transcript();
    auto screen = lines_of(client->transcript());
    EXPECT_TRUE(has_line(screen, "Abandoned: the AMIGA may be out of step. Restart its server program."));
    EXPECT_EQ(count_prefix(screen, "The AMIGA is not back in its command loop. Restart its server program."), 2u)
        << client->transcript();
    auto log = sim_log();
    EXPECT_EQ(count_prefix(log, "MOTOR"), 0u);
    EXPECT_EQ(count_prefix(log, "QUIT"), 0u);
    expect_no_stray_commands(log);
}

// An abandoned sendfile leaves the AMIGA half-way through the put; when the
// program then ends, the put's temporary goes and the old file stays.
TEST_F(SessionSurvives, AnAbandonedSendFileLeavesNoTemporaryWhenTheProgramEnds)
{
    write_file(state + "/files/up.bin", bytes_of("old file"));
    auto client = start("--delay 20", {"TOVREL_TIMEOUT=2"});
    client->type("sendfile up.bin\r\n");
    ASSERT_TRUE(put_begun()) << client->transcript();
    client->type(ESC + ESC);
    ASSERT_TRUE(client->shows("Abandoned:")) << client->transcript();
    client->type("quit\r\n");
    EXPECT_EQ(client->finish(), 2) << client->transcript();
    for (const auto& entry : fs::recursive_directory_iterator(state + "/files")) {
        EXPECT_NE(entry.path().filename().string().rfind(".tovrel-put-", 0), 0u) << entry.path();
    }
    EXPECT_EQ(read_file(state + "/files/up.bin"), bytes_of("old file"));
}

// A line that dies part-way through each kind of exchange ends it at once
// (the time-out is a minute), leaves the PC's files as they were, and the
// next command opens the line again and checks the AMIGA first.
TEST_F(SessionSurvives, ALineThatDiesInAnyExchangeIsReportedAndOpenedAgain)
{
    write_file(pc + "/old.adf", bytes_of("old image"));
    write_file(pc + "/old.bin", bytes_of("old file"));
    write_file(pc + "/old.rom", bytes_of("old rom"));
    struct Case {
        std::string command;
        std::string keeps;  // a PC file that must keep its content
    };
    for (const Case& c : {Case{"getdisk old.adf", "old.adf"}, Case{"getfile big.bin old.bin", "old.bin"},
                          Case{"getrom old.rom", "old.rom"}, Case{"senddisk img.adf", ""}, Case{"sendfile up.bin", ""}}) {
        SCOPED_TRACE(c.command);
        fs::remove(state + "/sim.log");
        Bytes kept = c.keeps.empty() ? Bytes{} : read_file(pc + "/" + c.keeps);
        auto client = run({{milliseconds(0), c.command + "\r\nmotoron\r\nquit\r\n"}}, "--drop-in-block 3",
                          {"TOVREL_TIMEOUT=60"});
        EXPECT_EQ(client->finish(std::chrono::seconds(30)), 2) << client->transcript();
        auto screen = lines_of(client->transcript());
        EXPECT_TRUE(has_line(screen, "The line to the AMIGA is closed: it is opened again for the next command."))
            << client->transcript();
        EXPECT_TRUE(has_line(screen, "The AMIGA answers: the link is in step again."));
        if (!c.keeps.empty()) {
            EXPECT_EQ(read_file(pc + "/" + c.keeps), kept);
        }
        auto log = sim_log();
        EXPECT_TRUE(has_line(log, "DROP"));
        EXPECT_TRUE(has_line(log, "MOTOR 1"));
        EXPECT_TRUE(has_line(log, "QUIT"));
        expect_no_stray_commands(log);
    }
    EXPECT_FALSE(fs::exists(state + "/files/up.bin")) << "a broken put stores nothing";
}

// A simulator killed mid-session over TCP: reported at once, found again
// when it comes back on its port; quit on a dead line leaves at once.
TEST_F(SessionSurvives, AKilledSimulatorIsReportedAndFoundAgain)
{
    auto first = std::make_unique<SimProcess>(std::vector<std::string>{
        "--listen", "127.0.0.1:0", "--state", state, "--log", work + "/first.log", "--delay", "20", "--seed-only"});
    std::string address = first->value("listening ");
    ASSERT_FALSE(address.empty());
    Typed client(pc, {"TOVREL_COM1=tcp:" + address, "TOVREL_TIMEOUT=60"});
    client.type("getfile big.bin\r\n");
    ASSERT_TRUE(log_shows(work + "/first.log", "GET_FILE \"big.bin\""));
    first->kill_now();
    ASSERT_TRUE(client.shows("The line to the AMIGA is closed")) << client.transcript();
    SimProcess second({"--listen", address, "--state", state, "--log", work + "/second.log", "--seed-only"});
    ASSERT_EQ(second.value("listening "), address);
    // The check's motor on and off, then motoron itself; then the line dies
    // again, and quit finds it dead. An empty line's prompt row shows that
    // the command before it is over: the client may notice the dead line
    // only when its next command uses it.
    client.type("motoron\r\n\r\n");
    ASSERT_TRUE(client.shows("\n->\n")) << client.transcript();
    ASSERT_EQ(count_prefix(lines_of(read_text(work + "/second.log")), "MOTOR"), 3u);
    second.kill_now();
    client.type("motoroff\r\n\r\n");
    ASSERT_TRUE(client.shows("\n->\n", 2)) << client.transcript();
    client.type("quit\r\n");
    EXPECT_EQ(client.finish(), 2) << client.transcript();
    auto screen = lines_of(client.transcript());
    EXPECT_TRUE(has_line(screen, "The line to the AMIGA is closed: it is opened again for the next command."))
        << client.transcript();
    EXPECT_TRUE(has_line(screen, "The AMIGA answers: the link is in step again.")) << client.transcript();
    EXPECT_TRUE(has_line(screen, "The line to the AMIGA is closed: its server program was not told to quit."));
    EXPECT_FALSE(fs::exists(pc + "/big.bin"));
    auto log = lines_of(read_text(work + "/second.log"));
    EXPECT_TRUE(has_line(log, "MOTOR 1"));
    expect_no_stray_commands(log);
}

// The status a script sees: 0 only when every command did what it was
// asked, 2 when any failed or was refused.
TEST_F(SessionSurvives, TheExitStatusOfScriptedSessions)
{
    struct Case {
        const char* keys;
        const char* simOptions;
        int status;
    };
    const Case cases[] = {
        {"", "", 0},
        {"motoron\r\nmotoroff\r\ngetfile c/data.bin data.bin\r\nmd d\r\ncd d\r\ncd\r\nquit\r\n", "", 0},
        {"getfile\r\nquit\r\n", "", 2},                 // a missing argument
        {"getdisk x.adf 0 160\r\n", "", 2},             // refused tracks
        {"senddisk nothere.adf\r\n", "", 2},            // a file that cannot be opened
        {"del nothere\r\n", "", 2},                     // a local command that failed
        {"cd nowhere\r\n", "", 2},
        {"motoron\r\n", "--silent-after 0", 2},         // no answer
        {"getrom k.rom\r\n", "--drop-in-block 1", 2},   // a dead line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        auto client = run({{milliseconds(0), c.keys}}, c.simOptions, {"TOVREL_TIMEOUT=1"});
        EXPECT_EQ(client->finish(std::chrono::seconds(30)), c.status) << client->transcript();
    }
}

// Settings the program reads are refused at start-up when they are not
// what they must be: one line naming the setting, status 1.
TEST_F(SessionSurvives, RefusedSettings)
{
    for (const char* setting : {"TOVREL_TIMEOUT=abc", "TOVREL_TIMEOUT=-1", "TOVREL_TIMEOUT=4294967298",
                                "TOVREL_TIMEOUT=10s"}) {
        SCOPED_TRACE(setting);
        ClientRun client(pc, {setting, "TOVREL_COM1=loopback"}, "motoron\r\n");
        EXPECT_EQ(client.finish(), 1);
        EXPECT_NE(client.transcript().find("TOVREL_TIMEOUT must be a whole number of seconds"), std::string::npos)
            << client.transcript();
    }
    ClientRun accepted(pc, {"TOVREL_TIMEOUT=4294967", "TOVREL_COM1=loopback"}, "");
    EXPECT_EQ(accepted.finish(), 0) << accepted.transcript();
}

} // namespace
