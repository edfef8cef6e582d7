// tovrel asked to end by SIGTERM or SIGHUP: the row ended, the terminal given
// back, the in-process AMIGA's fresh state and any half-received file gone,
// and the program dead of the signal.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string TOVREL = TOVREL_PROGRAM;
constexpr size_t BIG_FILE_SIZE = 3000000; // many parts at the simulator's delay

std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// The fresh state the simulated AMIGA made for itself under TMPDIR.
std::string wait_for_state(const std::string& tmp)
{
    for (int i = 0; i < 800; ++i) {
        std::vector<std::string> names = entries(tmp);
        if (names.size() == 1 && fs::is_directory(tmp + "/" + names[0] + "/files")) {
            return tmp + "/" + names[0];
        }
        usleep(25000);
    }
    return {};
}

// Writes key into the FIFO that the program reads its keys from, and waits
// until the program has read it.
bool key_taken(const std::string& fifo, const std::string& key)
{
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool taken = false;
    if (write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size())) {
        for (int i = 0; !taken && i < 800; ++i) {
            int waiting = -1;
            taken = ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
            if (!taken) {
                usleep(25000);
            }
        }
    }
    close(fd);
    return taken;
}

enum class Moment { AT_THE_PROMPT, DURING_A_FETCH, INTO_A_TRANSCRIPT };

struct Case {
    int number;
    Moment moment;
};

std::string describe(const Case& c)
{
    const char* moments[] = {"at the prompt", "during a fetch", "into a transcript"};
    return std::string(strsignal(c.number)) + " " + moments[static_cast<int>(c.moment)];
}

TEST(AskedToEnd, RowEndedTerminalGivenBackNothingLeft)
{
    const Case cases[] = {
        {SIGTERM, Moment::AT_THE_PROMPT},
        {SIGTERM, Moment::DURING_A_FETCH},
        {SIGHUP, Moment::DURING_A_FETCH},
        {SIGHUP, Moment::AT_THE_PROMPT},
        {SIGTERM, Moment::INTO_A_TRANSCRIPT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c));
        TempDir work;   // the current directory, where fetched files land
        TempDir around; // the modes, the process number, TMPDIR
        fs::create_directory(around.file("tmp"));
        std::string program = "echo $$ > " + around.file("pid") + "; exec env TMPDIR=" + around.file("tmp")
            + " TOVREL_COM1=sim TOVREL_SIM_OPTIONS='--delay 20' " + shell_quote(TOVREL);
        std::string run = "sh -c " + shell_quote(program);
        if (c.moment == Moment::INTO_A_TRANSCRIPT) {
            // Keys from a pipe that stays open (a FIFO opened both ways).
            mkfifo(around.file("keys").c_str(), 0600);
            run += " <> " + around.file("keys") + " > " + around.file("log");
        }
        std::string script = "stty -a > " + around.file("before") + "; " + run + "; echo \"status=$?\"; stty -a > "
            + around.file("after") + "; exec cat";
        TmuxSession session(80, 25, "sh -c " + shell_quote(script), work.path());

        std::string state = wait_for_state(around.file("tmp"));
        ASSERT_FALSE(state.empty()) << session.screen();
        ASSERT_TRUE(wait_for_file(around.file("pid")));
        pid_t pid = std::atoi(read_file(around.file("pid")).c_str());
        ASSERT_GT(pid, 0);
        std::string lastRow; // the row that the signal must end
        if (c.moment == Moment::AT_THE_PROMPT) {
            ASSERT_TRUE(session.wait_for_text("\n->")) << session.screen();
            session.text("ab");
            lastRow = "-> ab";
        } else if (c.moment == Moment::DURING_A_FETCH) {
            ASSERT_TRUE(session.wait_for_text("\n->")) << session.screen();
            std::ofstream(state + "/files/big.bin", std::ios::binary) << std::string(BIG_FILE_SIZE, 'x');
            session.text("getfile big.bin");
            session.keys({"Enter"});
            lastRow = "Reading file part ";
        } else {
            // The prompt is in no transcript until its row ends: a key that
            // changes nothing (Backspace on an empty line), taken from the
            // pipe, shows that the program reads keys at the prompt.
            ASSERT_TRUE(wait_for_file(around.file("log")));
            ASSERT_TRUE(key_taken(around.file("keys"), "\b")) << read_file(around.file("log"));
        }
        if (!lastRow.empty()) {
            ASSERT_TRUE(session.wait_for_text(lastRow)) << session.screen();
        }
        kill(pid, c.number);

        std::string status = "status=" + std::to_string(128 + c.number);
        ASSERT_TRUE(session.wait_for_text(status)) << session.screen();
        std::vector<std::string> rows = session.rows();
        size_t statusRow = 0;
        while (statusRow < rows.size() && rows[statusRow].rfind("status=", 0) != 0) {
            ++statusRow;
        }
        ASSERT_LT(statusRow, rows.size());
        EXPECT_EQ(rows[statusRow], status) << "on a row of its own\n" << session.screen();
        if (!lastRow.empty()) {
            // The shell may say how its child ended ("Terminated", "Hangup").
            size_t above = statusRow - 1;
            if (above > 0 && rows[above] == strsignal(c.number)) {
                --above;
            }
            ASSERT_GT(statusRow, 0u);
            EXPECT_EQ(rows[above].rfind(lastRow, 0), 0u) << session.screen();
        } else {
            std::string log = read_file(around.file("log"));
            EXPECT_EQ(log.substr(log.size() - 4), "\n->\n") << log;
        }
        ASSERT_TRUE(wait_for_file(around.file("after")));
        EXPECT_EQ(read_file(around.file("after")), read_file(around.file("before")));
        EXPECT_TRUE(entries(around.file("tmp")).empty()) << "the fresh state stays: " << state;
        // A fetch's half-received temporary file beside its target goes too.
        for (const std::string& name : entries(work.path())) {
            EXPECT_NE(name.rfind(".tovrel-", 0), 0u) << name;
        }
    }
}

} // namespace
