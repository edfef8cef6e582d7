// What start-up refuses: a port or rate word that is no number in range,
// and a setting of any length that cannot be read. One line after the
// banner, status 1, and nothing further.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_tovrel.h"

namespace {

const std::string BANNER = "Tovrel Transfer v1.00\n--- IBM client --- (type \"Help\" for help)\n\n";

constexpr size_t COLUMNS = 80;

// Standard output after the banner.
std::string after_banner(const TovrelRun& run)
{
    if (run.output.rfind(BANNER, 0) != 0) return "no banner: " + run.output;
    return run.output.substr(BANNER.size());
}

// One line as the screen's transcript shows it: in rows of 80 columns,
// each without the spaces at its end.
std::string as_rows(const std::string& line)
{
    std::string rows;
    for (size_t at = 0; at < line.size(); at += COLUMNS) {
        std::string row = line.substr(at, COLUMNS);
        rows += row.substr(0, row.find_last_not_of(' ') + 1) + "\n";
    }
    return rows;
}

struct ArgumentCase {
    std::vector<std::string> arguments;
    std::string refusal;  // "" when the session runs
};

TEST(StartUp, PortAndRateWordsAreWholeNumbersInRange)
{
    const ArgumentCase cases[] = {
        {{"1", "x"}, "Invalid Baud Rate"},
        {{"1", "65545"}, "Invalid Baud Rate"},  // 9 in its low 16 bits
        {{"1", "65536"}, "Invalid Baud Rate"},
        {{"1", "5x"}, "Invalid Baud Rate"},
        {{"1", "-2"}, "Invalid Baud Rate"},
        {{"1", "32767"}, "Invalid Baud Rate"},
        {{"1", std::string(70000, '9')}, "Invalid Baud Rate"},
        {{"65537"}, "bad IRQ number"},  // 1 in its low 16 bits
        {{"x"}, "bad IRQ number"},
        {{"2x"}, "bad IRQ number"},
        {{"+1"}, "bad IRQ number"},
        {{std::string(70000, '1')}, "bad IRQ number"},
        {{"1", "9"}, ""},
        {{"1", "-1"}, ""},  // 110 bit/s, as 0
        {{"1", "0"}, ""},
        {{"01"}, ""},
        {{"", ""}, ""},  // empty words count as missing
    };
    for (const ArgumentCase& one : cases) {
        const TovrelRun run = run_tovrel({"TOVREL_COM1=loopback"}, one.arguments, "");
        std::string label;
        for (const std::string& word : one.arguments) label += word.substr(0, 12) + " ";
        if (one.refusal.empty()) {
            EXPECT_EQ(run.status, 0) << label << ": " << run.output;
            EXPECT_EQ(after_banner(run), "->\n") << label;
        } else {
            EXPECT_EQ(run.status, 1) << label;
            EXPECT_EQ(after_banner(run), as_rows(one.refusal)) << label;
        }
    }
}

TEST(StartUp, ASettingOfAnyLengthIsRefusedInOneLine)
{
    const std::string start = "TOVREL_TIMEOUT must be a whole number of seconds from 0 to 4294967 (0 waits for ever): ";
    struct SettingCase {
        std::string value;
        std::string shown;
    };
    const SettingCase cases[] = {
        {"abc", "\"abc\""},
        {std::string(65536, 'a'), "\"" + std::string(37, 'a') + "...\""},
        {std::string(70000, 'a'), "\"" + std::string(37, 'a') + "...\""},
        {std::string(100000, '1'), "\"" + std::string(37, '1') + "...\""},
        {"1\n2", "\"1?2\""},
    };
    for (const SettingCase& one : cases) {
        const TovrelRun run = run_tovrel({"TOVREL_COM1=loopback", "TOVREL_TIMEOUT=" + one.value}, {}, "motoron\n");
        EXPECT_EQ(run.status, 1) << one.shown;
        EXPECT_EQ(after_banner(run), as_rows(start + one.shown)) << one.shown;
    }
}

// The line's own settings name their value in a refusal too: cut, and a
// line end in it shown as '?', so that the refusal stays one line.
TEST(StartUp, ALineSettingOfAnyLengthIsNamedInOneLine)
{
    const std::string value = "/nonexistent/" + std::string(70000, 'x') + "\nmore";
    const std::string shown = "/nonexistent/" + std::string(184, 'x') + "...";
    struct LineCase {
        std::string setting;
        std::string refusal;
    };
    const LineCase cases[] = {
        {"TOVREL_COM1=" + value, "COM1 (TOVREL_COM1=" + shown + "): file name too long"},
        {"TOVREL_PACE=" + value, "TOVREL_PACE=" + shown + ": expected 0 or 1"},
        {"TOVREL_TRACE=" + value, "TOVREL_TRACE=" + shown + ": cannot create the trace: File name too long"},
    };
    for (const LineCase& one : cases) {
        std::vector<std::string> env = {one.setting};
        if (one.setting.rfind("TOVREL_COM1=", 0) != 0) env.push_back("TOVREL_COM1=loopback");
        const TovrelRun run = run_tovrel(env, {}, "motoron\n");
        const std::string name = one.setting.substr(0, one.setting.find('='));
        EXPECT_EQ(run.status, 1) << name;
        EXPECT_EQ(after_banner(run), as_rows(one.refusal)) << name;
    }
}

} // namespace
