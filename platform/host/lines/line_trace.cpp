#include "platform/host/lines/line_trace.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/host/lines/setting_shown.h"
#include "platform/system.h"

namespace {

const char TRACE_SETTING[] = "TOVREL_TRACE";
constexpr size_t BYTES_PER_LINE = 16;
// Each byte's column in the hex: two digits and a space before them.
constexpr size_t HEX_WIDTH = 3;
constexpr uint8_t FIRST_PRINTABLE = 0x20;
constexpr uint8_t LAST_PRINTABLE = 0x7e;
constexpr char UNPRINTABLE = '.';
// A pause this long between two bytes of one direction starts a new line,
// so that the times show where the link waited: on a paced line, each
// line's bytes moved at its time.
constexpr auto QUIET_GAP = std::chrono::milliseconds(1);

using Clock = std::chrono::steady_clock;

enum class Direction { NONE, PC_TO_AMIGA, AMIGA_TO_PC };

const char* direction_name(Direction direction)
{
    return direction == Direction::PC_TO_AMIGA ? "PC>AMIGA" : "AMIGA>PC";
}

// The trace file. Bytes come from the UART (machine lock held, any
// thread), marks from the program: one mutex of its own orders them. A
// file that refuses a write is said once, on standard error, and written
// no more; the session goes on without it.
class TraceFile {
public:
    TraceFile(std::FILE* file, std::string named) : file(file), named(std::move(named)), start(Clock::now()) {}

    void heading()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::fprintf(file, "# tovrel link trace: seconds since the start, direction, bytes in hex and as ASCII\n");
        check_locked();
    }

    void record(Direction direction, uint8_t byte)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (failed) return;
        const Clock::time_point now = Clock::now();
        write_state_locked();
        if (direction != pending || pendingCount == BYTES_PER_LINE || now - lastByte >= QUIET_GAP) {
            end_line_locked();
            pending = direction;
            pendingStart = now;
        }
        pendingBytes[pendingCount++] = byte;
        lastByte = now;
        check_locked();
    }

    void mark(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (failed) return;
        write_state_locked();
        end_line_locked();
        std::fprintf(file, "%11.6f # %s\n", seconds(Clock::now()), text.c_str());
        check_locked();
    }

    // The line's rate, format and modem outputs as the UART set them last.
    // Setting up a UART passes through states that carry no byte: only the
    // state the next byte (or mark, or the end) meets is written.
    void state(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(lock);
        stateText = text;
        stateTime = Clock::now();
    }

    void finish()
    {
        std::lock_guard<std::mutex> guard(lock);
        if (failed) return;
        write_state_locked();
        end_line_locked();
        std::fflush(file);
        check_locked();
    }

    // Counts the lines opened: the second and later are reopens.
    int opened()
    {
        std::lock_guard<std::mutex> guard(lock);
        return ++openCount;
    }

private:
    double seconds(Clock::time_point when) const
    {
        return std::chrono::duration<double>(when - start).count();
    }

    // After a write: a failed one ends the trace.
    void check_locked()
    {
        if (!std::ferror(file)) return;
        const int error = errno;
        failed = true;
        std::fprintf(stderr, "%s: cannot write the trace: %s\n", named.c_str(), std::strerror(error));
    }

    void write_state_locked()
    {
        if (stateText == writtenState) return;
        end_line_locked();
        std::fprintf(file, "%11.6f # %s\n", seconds(stateTime), stateText.c_str());
        writtenState = stateText;
    }

    void end_line_locked()
    {
        if (pendingCount == 0) return;
        std::fprintf(file, "%11.6f %s", seconds(pendingStart), direction_name(pending));
        for (size_t i = 0; i < pendingCount; ++i) std::fprintf(file, " %02X", pendingBytes[i]);
        // The ASCII column lines up whatever the count: short lines are padded.
        std::fprintf(file, "%*s  |", static_cast<int>((BYTES_PER_LINE - pendingCount) * HEX_WIDTH), "");
        for (size_t i = 0; i < pendingCount; ++i) {
            const uint8_t byte = pendingBytes[i];
            std::fputc(byte >= FIRST_PRINTABLE && byte <= LAST_PRINTABLE ? byte : UNPRINTABLE, file);
        }
        std::fputs("|\n", file);
        pendingCount = 0;
        pending = Direction::NONE;
    }

    std::mutex lock;
    std::FILE* file;
    const std::string named;  // TOVREL_TRACE=PATH, for the message
    bool failed = false;
    const Clock::time_point start;
    Direction pending = Direction::NONE;
    Clock::time_point pendingStart{};
    Clock::time_point lastByte{};
    uint8_t pendingBytes[BYTES_PER_LINE] = {};
    size_t pendingCount = 0;
    int openCount = 0;
    std::string stateText;
    std::string writtenState;
    Clock::time_point stateTime{};
};

// Set once, before the first line opens; never freed (lines may still
// record while the program ends).
std::atomic<TraceFile*> trace{nullptr};
bool started = false;

const char* on_off(bool on)
{
    return on ? "on" : "off";
}

// "line 19200 bit/s 8N1, DTR on, RTS on"
std::string state_text(const LineFormat& format, bool dtr, bool rts, bool breakOn)
{
    const char parity = static_cast<char>(format.parity >= 'a' && format.parity <= 'z' ? format.parity - 'a' + 'A'
                                                                                      : format.parity);
    return "line " + std::to_string(format.bitsPerSecond) + " bit/s " + std::to_string(format.dataBits) + parity +
           std::to_string(format.stopBits) + ", DTR " + on_off(dtr) + ", RTS " + on_off(rts) +
           (breakOn ? ", break" : "");
}

// A line that records the bytes it carries and passes every call on. It
// has no zero-copy window: each byte goes through it.
class TraceLine : public Line {
public:
    TraceLine(std::unique_ptr<Line> inner, TraceFile& file) : inner(std::move(inner)), file(file) {}

    void line_start(LineClient& client) override { inner->line_start(client); }
    bool line_can_send() override { return inner->line_can_send(); }
    void line_send(uint8_t byte) override
    {
        file.record(Direction::PC_TO_AMIGA, byte);
        inner->line_send(byte);
    }
    bool line_can_receive() override { return inner->line_can_receive(); }
    void line_idle() override { inner->line_idle(); }
    uint8_t line_receive() override
    {
        const uint8_t byte = inner->line_receive();
        file.record(Direction::AMIGA_TO_PC, byte);
        return byte;
    }
    void line_configure(const LineFormat& newFormat) override
    {
        format = newFormat;
        file.state(state_text(format, dtr, rts, breakOn));
        inner->line_configure(newFormat);
    }
    void line_modem(bool newDtr, bool newRts, bool newBreak) override
    {
        dtr = newDtr;
        rts = newRts;
        breakOn = newBreak;
        file.state(state_text(format, dtr, rts, breakOn));
        inner->line_modem(newDtr, newRts, newBreak);
    }
    void line_stop() override
    {
        inner->line_stop();
        file.finish();
    }
    size_t line_finish(bool& counted) override
    {
        const size_t unsent = inner->line_finish(counted);
        file.finish();
        return unsent;
    }
    PcLineState line_state(std::string& failure) override { return inner->line_state(failure); }

private:
    std::unique_ptr<Line> inner;
    TraceFile& file;
    LineFormat format{};
    bool dtr = false;
    bool rts = false;
    bool breakOn = false;
};

} // namespace

bool line_trace_start(std::string& refusal)
{
    if (started) return true;
    started = true;
    const char* path = system_setting(TRACE_SETTING);
    if (path == nullptr || path[0] == '\0') return true;
    std::FILE* file = std::fopen(path, "w");
    if (file == nullptr) {
        const char* reason = std::strerror(errno);
        refusal = std::string(TRACE_SETTING) + "=" + setting_shown(path) + ": cannot create the trace: " + reason;
        return false;
    }
    // Whole lines reach the file as they are made, so that a trace of a
    // run that hangs or is killed still shows what went over the line.
    std::setvbuf(file, nullptr, _IOLBF, BUFSIZ);
    auto* made = new TraceFile(file, std::string(TRACE_SETTING) + "=" + setting_shown(path));
    made->heading();
    trace.store(made);
    std::atexit(line_trace_finish);
    return true;
}

std::unique_ptr<Line> line_trace_wrap(std::unique_ptr<Line> line)
{
    TraceFile* file = trace.load();
    if (file == nullptr || line == nullptr) return line;
    if (file->opened() > 1) file->mark("line opened again");
    return std::make_unique<TraceLine>(std::move(line), *file);
}

void line_trace_mark(const std::string& text)
{
    if (TraceFile* file = trace.load()) file->mark(text);
}

void line_trace_finish()
{
    if (TraceFile* file = trace.load()) file->finish();
}

// The host's system_note: a command's start, marked in the trace.
void system_note(const char* text)
{
    TraceFile* file = trace.load();
    if (file == nullptr) return;
    std::string line(text);
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) return;
    line.erase(line.find_last_not_of(' ') + 1);
    file->mark(line.substr(first));
}
