// cd, del, dir and md typed into the built client, on a host tree with
// mixed-case names: the command line arrives lowercased, and the names are
// found all the same. The serial line is a pseudo-terminal that nobody
// answers; these commands never use it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/files/host_tree.h"
#include "tests/support/child_process.h"

namespace {

using Commands = HostTree;

constexpr int DEADLINE_SECONDS = 30;

// Runs the client in the tree's root with input as its keys; its transcript
// (standard output is no terminal) when it ends by itself within the deadline.
bool run_client(const std::string& root, const std::string& input, std::string& transcript)
{
    int line = posix_openpt(O_RDWR | O_NOCTTY);
    if (line < 0 || grantpt(line) != 0 || unlockpt(line) != 0) {
        return false;
    }
    ChildProcess::Options options;
    options.env = {std::string("TOVREL_COM1=") + ptsname(line)};
    options.unset = {"TOVREL_*"};
    options.directory = root;
    options.input = ChildProcess::Input::PIPE;
    options.keys = {{std::chrono::milliseconds(0), input}};
    ChildProcess client({TOVREL_BINARY}, options);
    client.finish(std::chrono::seconds(DEADLINE_SECONDS));
    transcript = client.output();
    close(line);
    return !client.timed_out() && !client.signalled();
}

TEST_F(Commands, FindMixedCaseNamesFromALowercasedLine)
{
    make_file("WB13.adf", "image");
    make_dir("Sub");
    make_file("Sub/FILE.TXT", "inner");
    make_dir("Games");
    make_file("Games/Level1.dat", "level");
    make_file("Games/Level2.dat", "level");

    std::string transcript;
    ASSERT_TRUE(run_client(root,
                           "cd GAMES\r\ncd\r\ndir ..\\SUB\r\ndel ..\\WB13.ADF\r\ndel ..\\Sub\r\n"
                           "md ..\\NewDir\r\nmd ..\\games\r\ndir\r\ncd \\\r\ncd\r\n",
                           transcript))
        << transcript;

    std::string below = dos("@").substr(2);  // "\tmp\..."
    for (const std::string& expected : {
             "Current dir: \"C:" + below + "\\Games\"",
             std::string("Directory listing of \"..\\sub\\*.*\":"),
             std::string("        FILE.TXT"),
             std::string("Error deleting \"..\\sub\""),
             std::string("Error creating \"..\\games\""),
             std::string("Directory listing of \"*.*\":"),
             std::string("      Level1.dat      Level2.dat"),
             std::string("Current dir: \"C:\\\""),
         }) {
        EXPECT_NE(transcript.find(expected), std::string::npos) << expected << "\nin\n" << transcript;
    }
    EXPECT_EQ(transcript.find("Error deleting \"..\\wb13.adf\""), std::string::npos) << transcript;
    EXPECT_FALSE(exists("WB13.adf"));
    EXPECT_TRUE(is_file("Sub/FILE.TXT"));
    EXPECT_TRUE(is_dir("newdir")) << "made as typed, and typed is lowercased";
    EXPECT_FALSE(exists("games"));
}

}  // namespace
