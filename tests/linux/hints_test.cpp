// A refused port, rate or device: the refusal alone on standard output as
// always; on standard error the refusal again, for a script, and one hint
// line saying what to do.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "run_tovrel.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the real program with settings it must refuse, then checks its exit status, the end of its
// standard output and the exact start of its standard error. The first test drives a table of
// cases through run_tovrel. The second builds a shell command instead, because it may have to
// change user first, and reads both outputs back from files in a scratch directory. Both pick the
// output apart with the same two text helpers.
const std::string TOVREL = TOVREL_BINARY;

// Each case needs at least one setting, since the loop reads settings[0] for its label.
struct HintCase {
    std::vector<std::string> settings;
    std::vector<std::string> arguments;
    std::string refusal;  // standard output's last line
    std::string hint;     // in standard error's line after the refusal; "" for none
};

// Newlines at the end are skipped first, so "a\nb\n\n" gives "b": end is 2, the newline before it
// is at 1, and one character is taken from 2. Text that is empty or all newlines gives "".
std::string last_line(const std::string& text)
{
    const size_t end = text.find_last_not_of('\n');
    if (end == std::string::npos) return "";
    const size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Counts newlines, so a last line without one is not counted; a count of 1 for a hint also shows
// that it was ended.
size_t line_count(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(Hints, OneLineOnStandardErrorAfterARefusal)
{
    const HintCase cases[] = {
        {{"TOVREL_COM1=loopback"}, {"5"}, "bad IRQ number", "TOVREL_COM1=/dev/ttyUSB0 chooses COM1's device"},
        {{"TOVREL_COM1=loopback"}, {"0"}, "bad IRQ number", "ports are 1 to 4"},
        {{"TOVREL_COM1=loopback"}, {"1", "10"}, "Invalid Baud Rate", "rates are numbers 0 to 9"},
        {{"TOVREL_COM2=/dev/tovrel-no-such-device"}, {"2"},
         "COM2 (TOVREL_COM2=/dev/tovrel-no-such-device): no such file or directory",
         "TOVREL_COM2=/dev/ttyUSB0 chooses COM2's device (tovrel --ports lists them)"},
        {{"TOVREL_COM1=/dev/null"}, {}, "COM1 (TOVREL_COM1=/dev/null): not a serial device", "TOVREL_COM1=/dev/ttyUSB0"},
        // Not a device: nothing to add.
        {{"TOVREL_COM1=tcp:127.0.0.1:0"}, {}, "COM1 (TOVREL_COM1=tcp:127.0.0.1:0): port 0 is out of range (1 to 65535)", ""},
        {{"TOVREL_COM1=loopback", "TOVREL_PACE=2"}, {}, "TOVREL_PACE=2: expected 0 or 1", ""},
    };
    for (const HintCase& one : cases) {
        const TovrelRun run = run_tovrel(one.settings, one.arguments, "");
        const std::string label = one.settings[0] + (one.arguments.empty() ? "" : " " + one.arguments[0]);
        EXPECT_EQ(run.status, 1) << label;
        EXPECT_EQ(last_line(run.output), one.refusal) << label;
        const std::string told = "tovrel: " + one.refusal + "\n";
        EXPECT_EQ(run.errors.substr(0, told.size()), told) << label;
        // substr throws when its start lies past the end of the string. The clamp keeps a short or
        // empty standard error an ordinary failed expectation, and the remaining cases still run.
        const std::string hint = run.errors.substr(std::min(told.size(), run.errors.size()));
        if (one.hint.empty()) {
            EXPECT_EQ(hint, "") << label;
        } else {
            EXPECT_EQ(line_count(hint), 1u) << label << ": " << run.errors;
            // Searching backwards from position 0 can match only at the very start, so this is a
            // prefix test.
            EXPECT_EQ(hint.rfind("tovrel: ", 0), 0u) << label << ": " << run.errors;
            EXPECT_NE(hint.find(one.hint), std::string::npos) << label << ": " << run.errors;
        }
    }
}

// A device this user may not open: the dialout group's hint. Run as
// nobody where the test is root (root opens anything).
TEST(Hints, PermissionDeniedNamesTheDialoutGroup)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string device = ttyname(slave);
    // With no permission bits left, opening fails even for the terminal's owner, unless that is
    // root.
    ASSERT_EQ(chmod(device.c_str(), 0), 0);
    const bool root = geteuid() == 0;
    if (root && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to drop root";
    TempDir scratch("tovrel-hints");
    const std::string place = scratch.path();
    // The shell opens the redirected files before setpriv changes the user, so they are created
    // with the test's own rights in its scratch directory.
    const std::string command = std::string(root ? "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                                "/usr/bin/env TOVREL_COM1=" + device + " " + TOVREL + " </dev/null >" + place +
                                "/out 2>" + place + "/err";
    // system returns a wait status, not the exit code itself, hence WEXITSTATUS.
    EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 1);
    EXPECT_EQ(last_line(file_text(place + "/out")), "COM1 (TOVREL_COM1=" + device + "): permission denied");
    const std::string errors = file_text(place + "/err");
    EXPECT_EQ(line_count(errors), 2u) << errors; // the refusal, the hint
    EXPECT_NE(errors.find("sudo usermod -aG dialout $USER, then log in again"), std::string::npos) << errors;
    close(slave);
    close(master);
}

} // namespace
