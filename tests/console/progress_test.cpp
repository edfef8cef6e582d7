// A transfer's progress as the status row and the plain lines show it, how
// often, and which terminals take the escapes that draw it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host/console/console_progress.h"
#include "platform/host/console/terminal_kind.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr int64_t KIB = 1024;

TEST(ProgressRow, BarAmountsRateAndTimeLeft)
{
    struct Case {
        int64_t done;
        int64_t total;
        double seconds;
        int width;
        std::string row;
    };
    const Case cases[] = {
        // Before any rate: the share and the amounts.
        {0, 880 * KIB, 0, 80,
            "[>                                                   ]   0% 0 bytes of 880.0 KiB"},
        {352 * KIB, 880 * KIB, 176, 80,
            "[===========>                ]  40% 352.0 KiB of 880.0 KiB, 2.0 KiB/s, 4:24 left"},
        {880 * KIB, 880 * KIB, 440, 80,
            "[=================================] 100% 880.0 KiB of 880.0 KiB, 2.0 KiB/s, done"},
        // More than the total counts as the total.
        {900, 450, 1, 60, "[===========] 100% 450 bytes of 450 bytes, 450 bytes/s, done"},
        // Too narrow for a bar: the text, cut to the width.
        {352 * KIB, 880 * KIB, 176, 40, " 40% 352.0 KiB of 880.0 KiB, 2.0 KiB/s, "},
        {1, 0, 1, 80, ""},
    };
    for (const Case& c : cases) {
        std::string row = console_progress_row(c.done, c.total, c.seconds, c.width);
        EXPECT_EQ(row, c.row.substr(0, static_cast<size_t>(c.width))) << c.done << " of " << c.total;
        // A bar takes the whole width.
        if (row.rfind("[", 0) == 0) {
            EXPECT_EQ(row.size(), static_cast<size_t>(c.width));
        }
    }
    EXPECT_EQ(console_progress_line(352 * KIB, 880 * KIB, 176), "tovrel: 40%, 352.0 KiB of 880.0 KiB, 2.0 KiB/s, 4:24 left");
}

// Reports at the times given (milliseconds since the first), and which are shown.
std::vector<bool> shown_at(ProgressPace& pace, const std::vector<int>& millis, int64_t total,
    std::chrono::milliseconds first = {})
{
    std::vector<bool> shown;
    auto start = ProgressPace::Clock::now();
    int64_t done = 0;
    for (int at : millis) {
        shown.push_back(pace.due(done, total, start + std::chrono::milliseconds(at), first));
        done += 10;
    }
    return shown;
}

TEST(ProgressPace, TheFirstOfATransferThenNoSoonerThanTheInterval)
{
    ProgressPace row(std::chrono::milliseconds(250));
    EXPECT_EQ(shown_at(row, {0, 100, 249, 250, 300, 600, 601}, 1000),
        (std::vector<bool>{true, false, false, true, false, true, false}));

    // Another transfer (another total) is shown at once, even within the interval.
    auto now = ProgressPace::Clock::now();
    ProgressPace next(std::chrono::milliseconds(250));
    EXPECT_TRUE(next.due(0, 100, now));
    EXPECT_FALSE(next.due(50, 100, now + std::chrono::milliseconds(10)));
    EXPECT_TRUE(next.due(0, 200, now + std::chrono::milliseconds(20)));
    // After a reset (the prompt), the same total starts a new transfer.
    next.reset();
    EXPECT_TRUE(next.due(0, 200, now + std::chrono::milliseconds(30)));
    EXPECT_DOUBLE_EQ(next.seconds(now + std::chrono::milliseconds(1030)), 1.0);

    // Plain lines: none in the first 5 seconds, then one each 5 seconds.
    ProgressPace lines(std::chrono::seconds(5));
    EXPECT_EQ(shown_at(lines, {0, 1000, 4999, 5000, 9000, 10000, 14000}, 1000, std::chrono::seconds(5)),
        (std::vector<bool>{false, false, false, true, false, true, false}));
}

TEST(TerminalKind, CursorAddressingFromTheTerminfoEntry)
{
    TempDir terminfo("tovrel-terminfo");
    // A terminal of the test's own without cursor addressing, compiled by tic.
    const std::string source = terminfo.file("glass.src");
    const std::string compile = "printf 'tovrel-glass|a glass teletype,\\n\\tcr=\\\\r, bel=^G,\\n' > " + source
        + " && tic -x -o " + terminfo.path() + " " + source + " 2>/dev/null";
    const bool compiled = std::system(compile.c_str()) == 0;

    struct Case {
        const char* term;
        bool addresses;
    };
    const Case cases[] = {
        {"dumb", false},
        {"xterm", true},
        {"vt100", true},
        {nullptr, true},             // none: taken as ANSI
        {"", true},
        {"tovrel-no-such-terminal", true},
        {"../../etc/passwd", true},  // never a path
    };
    const std::vector<std::string> system = {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"};
    for (const Case& c : cases) {
        EXPECT_EQ(terminal_addresses_cursor(c.term, system), c.addresses) << (c.term ? c.term : "(none)");
    }
    if (compiled) {
        EXPECT_FALSE(terminal_addresses_cursor("tovrel-glass", {terminfo.path()}));
        EXPECT_TRUE(terminal_addresses_cursor("xterm", {terminfo.path(), "/lib/terminfo", "/usr/share/terminfo"}));
    } else {
        ADD_FAILURE() << "tic could not compile a terminfo entry";
    }
}

} // namespace
