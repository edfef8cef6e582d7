// TOVREL_TRACE: the bytes of a session with the simulated AMIGA, read back
// from the trace, against the exchanges they must be.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "run_tovrel.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr size_t TRACK_BYTES = 5632;
constexpr uint8_t ACK = 0;
// Where "  |" starts on a line of bytes: the time (11), " PC>AMIGA", 16 bytes.
constexpr size_t ASCII_COLUMN = 11 + 9 + 16 * 3;

// One entry of a trace: a mark, or bytes of one direction. Consecutive
// lines of one direction are joined.
struct TraceRun {
    std::string direction;  // "PC>AMIGA", "AMIGA>PC" or "#"
    std::vector<uint8_t> bytes;
    std::string mark;
};

std::vector<TraceRun> read_trace(const std::string& text, std::string& problem)
{
    std::vector<TraceRun> runs;
    std::istringstream lines(text);
    std::string line;
    double lastTime = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("#", 0) == 0) continue;  // the file's heading
        std::istringstream fields(line);
        double time = -1;
        std::string direction;
        fields >> time >> direction;
        if (time < lastTime || direction.empty()) {
            problem = "bad line: " + line;
            return runs;
        }
        lastTime = time;
        if (direction == "#") {
            std::string rest;
            std::getline(fields >> std::ws, rest);
            runs.push_back({"#", {}, rest});
            continue;
        }
        if (direction != "PC>AMIGA" && direction != "AMIGA>PC") {
            problem = "bad direction: " + line;
            return runs;
        }
        if (runs.empty() || runs.back().direction != direction) runs.push_back({direction, {}, ""});
        // The bytes in hex, then as ASCII between bars in a column of its own.
        const size_t bar = line.find("  |");
        if (bar != ASCII_COLUMN || line.back() != '|') {
            problem = "no ASCII column at " + std::to_string(ASCII_COLUMN) + ": " + line;
            return runs;
        }
        std::istringstream hexFields(line.substr(0, bar));
        hexFields >> time >> direction;
        std::string hex;
        std::string ascii;
        while (hexFields >> hex) {
            if (hex.size() != 2) {
                problem = "bad byte: " + line;
                return runs;
            }
            const auto byte = static_cast<uint8_t>(std::stoul(hex, nullptr, 16));
            runs.back().bytes.push_back(byte);
            ascii += byte >= 0x20 && byte <= 0x7e ? static_cast<char>(byte) : '.';
        }
        if (ascii.empty() || ascii.size() > 16) problem = "line of " + std::to_string(ascii.size()) + " bytes: " + line;
        if (line.substr(bar + 3, line.size() - bar - 4) != ascii) problem = "ASCII column unlike the hex: " + line;
    }
    return runs;
}

std::vector<uint8_t> bytes_of(const std::string& text, size_t offset, size_t count)
{
    return std::vector<uint8_t>(text.begin() + static_cast<long>(offset), text.begin() + static_cast<long>(offset + count));
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(Trace, BytesBothWaysAndMarksBeforeThem)
{
    TempDir scratch("tovrel-trace");
    const std::string place = scratch.path();
    const std::string trace = place + "/link.trace";
    const TovrelRun run = run_tovrel({"TOVREL_COM1=sim:" + place + "/amiga", "TOVREL_TRACE=" + trace,
                                      "TOVREL_SIM_OPTIONS=--seed-only"},
                                     {}, "getdisk two.adf 0 1\nmotoron\nquit\n", place);
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string image = file_text(place + "/two.adf");
    ASSERT_GE(image.size(), 2 * TRACK_BYTES);

    std::string problem;
    const std::vector<TraceRun> runs = read_trace(file_text(trace), problem);
    ASSERT_EQ(problem, "");

    // Bytes of each direction in order, and the byte counts at each mark.
    std::vector<uint8_t> sent;
    std::vector<uint8_t> received;
    std::vector<std::pair<std::string, size_t>> marksAtSent;
    for (const TraceRun& one : runs) {
        if (one.direction == "#") marksAtSent.push_back({one.mark, sent.size()});
        auto& into = one.direction == "PC>AMIGA" ? sent : received;
        if (one.direction != "#") into.insert(into.end(), one.bytes.begin(), one.bytes.end());
    }
    // The extended link's question, answered as a server without it does
    // (size 0); getdisk: read track 0 and 1, each acknowledged after its
    // bytes; the motor off at its end; then motoron and quit.
    const std::vector<uint8_t> question = {0x01, 't', 'o', 'v', 'r', 'e', 'l', '.', 'l', 'i', 'n', 'k'};
    EXPECT_EQ(sent, joined({{7, 12}, question, {ACK}, {1, 0}, {ACK}, {1, 1}, {ACK}, {2, 0}, {2, 1}, {3, 0}}));
    EXPECT_EQ(received, joined({{ACK}, {ACK, 0, 0, 0, 0}, {ACK}, bytes_of(image, 0, TRACK_BYTES), {ACK},
                                bytes_of(image, TRACK_BYTES, TRACK_BYTES), {ACK}, {ACK}, {ACK}}));

    auto sent_at = [&](const std::string& mark) {
        for (const auto& [text, at] : marksAtSent) {
            if (text == mark) return static_cast<long>(at);
        }
        return -1L;
    };
    EXPECT_EQ(sent_at("getdisk two.adf 0 1"), 0);
    EXPECT_EQ(sent_at("motoron"), 23);
    EXPECT_EQ(sent_at("quit"), 25);
    // The line's state before the first byte: as the port was set up.
    EXPECT_NE(file_text(trace).find("# line 19200 bit/s 8N1, DTR on, RTS on\n"), std::string::npos);
}

TEST(Trace, AFileThatCannotBeMadeIsRefused)
{
    const TovrelRun run = run_tovrel({"TOVREL_COM1=loopback", "TOVREL_TRACE=/nonexistent/dir/link.trace"}, {}, "quit\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("\nTOVREL_TRACE=/nonexistent/dir/link.trace: cannot create the trace: "), std::string::npos)
        << run.output;
}

// A trace that cannot be written (the disk full) is said once on standard
// error; the session goes on and ends as it would have.
TEST(Trace, AFileThatRefusesWritesIsSaidOnceAndTheSessionGoesOn)
{
    TempDir scratch;
    const TovrelRun run = run_tovrel({"TOVREL_COM1=sim:" + scratch.file("amiga"), "TOVREL_TRACE=/dev/full"}, {},
                                     "motoron\nmotoroff\nquit\n");
    EXPECT_EQ(run.status, 0) << run.output << run.errors;
    const std::string message = "TOVREL_TRACE=/dev/full: cannot write the trace: No space left on device\n";
    EXPECT_EQ(run.errors, message);
    EXPECT_EQ(run.output.find("cannot write"), std::string::npos) << run.output;
}

} // namespace
