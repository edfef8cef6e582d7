// The console, the program's surroundings and the PC's clock for the fuzz
// targets: output is recorded, keys are scripted, time moves only in pc_idle.
#include <cstdio>
#include <cstdlib>

#include "harness/amiga_model.h"
#include "harness/harness.h"
#include "platform/console.h"
#include "platform/pc.h"
#include "platform/system.h"

namespace {

// Holds the state of one run at a time: harness_start resets it, harness_run calls the program's
// body, and system_exit jumps back out of that body through exitPoint. The cursor is tracked apart
// from the recorded output, which keeps the raw bytes. A wait makes progress through pc_idle,
// which advances the clock and then lets line_idle deliver bytes. Limits on reads after the last
// key and on fake time turn an endless loop into harness_fail.
constexpr int16_t ROWS = 25;
constexpr std::size_t READS_AFTER_END_MAX = 1000;

ConsoleState console;
int16_t column = 1;
int16_t row = 1;
std::uint32_t now = 0;
HarnessSettings settings;
std::jmp_buf exitPoint;
int exitStatus = 0;

// On the last row the cursor stays where it is, as on a screen that scrolls.
void next_row()
{
    if (row < ROWS) {
        ++row;
    }
}

}  // namespace

ConsoleState& console_state()
{
    return console;
}

std::uint32_t clock_now()
{
    return now;
}

void harness_start(const std::string& keys, const HarnessSettings& given)
{
    // The new state also drops onKey and the break counts of the last run; the line is set up
    // separately by line_start.
    console = ConsoleState{};
    console.keys = keys;
    column = 1;
    row = 1;
    now = 0;
    settings = given;
    memory_files_reset();
}

bool harness_run(void (*body)(), int& status)
{
    // setjmp gives 0 on the direct call and 1 when system_exit jumps here, so the jump must happen
    // while body is still running.
    if (setjmp(exitPoint) != 0) {
        status = exitStatus;
        return false;
    }
    body();
    return true;
}

void harness_show()
{
    if (std::getenv("TOVREL_FUZZ_SHOW") != nullptr) {
        std::fprintf(stderr, "--- keys ---\n%s\n--- output ---\n%s\n", console.keys.c_str(), console.output.c_str());
    }
}

void harness_fail(const std::string& what)
{
    std::fprintf(stderr, "--- keys ---\n%s\n--- output ---\n%s\n--- broken ---\n%s\n", console.keys.c_str(),
                 console.output.c_str(), what.c_str());
    std::abort();
}

// --- platform/console.h ---

void console_clear()
{
    column = 1;
    row = 1;
}

int16_t console_column()
{
    return column;
}

int16_t console_row()
{
    return row;
}

int16_t console_rows()
{
    return ROWS;
}

void console_move(int16_t toColumn, int16_t toRow)
{
    column = toColumn < 1 ? 1 : (toColumn > CONSOLE_COLUMNS ? CONSOLE_COLUMNS : toColumn);
    row = toRow < 1 ? 1 : (toRow > ROWS ? ROWS : toRow);
}

void console_write(const char* text)
{
    for (const char* c = text; *c != '\0'; ++c) {
        console.output += *c;
        switch (*c) {
        case '\r': column = 1; break;
        // A line feed keeps the column; a carriage return is what sets it to 1.
        case '\n': next_row(); break;
        case '\b': column = column > 1 ? column - 1 : 1; break;
        case '\a': break;
        default:
            // Writing in the last column wraps at once, so the column stays within 1 to
            // CONSOLE_COLUMNS.
            if (++column > CONSOLE_COLUMNS) {
                column = 1;
                next_row();
            }
        }
    }
}

int16_t console_read_key()
{
    // The hook runs before the end check, so keys it appends are still read by this call.
    if (console.onKey) {
        console.onKey(console.nextKey);
    }
    if (console.nextKey >= console.keys.size()) {
        if (++console.readsAfterEnd > READS_AFTER_END_MAX) {
            harness_fail("the program keeps reading keys after they ended");
        }
        return KEY_END_OF_INPUT;
    }
    // The cast keeps high bytes positive: 0xE9 is returned as 233.
    return static_cast<uint8_t>(console.keys[console.nextKey++]);
}

bool console_take_break()
{
    if (console.breaksTyped > 0) {
        --console.breaksTyped;
        ++console.breaksTaken;
        return true;
    }
    if (!console.breaksFromKeys) {
        return false;
    }
    // The search covers every unread key, and those ahead of the break stay: "ab", 3, "c" becomes
    // "abc".
    for (std::size_t i = console.nextKey; i < console.keys.size(); ++i) {
        char key = console.keys[i];
        // An Escape before '[' or 'O' begins a terminal's key sequence and is no break; an Escape
        // as the last key is one.
        bool escapeSequence = key == KEY_ESCAPE && i + 1 < console.keys.size() &&
                              (console.keys[i + 1] == '[' || console.keys[i + 1] == 'O');
        if ((key == KEY_CTRL_C || key == KEY_ESCAPE) && !escapeSequence) {
            console.keys.erase(i, 1);
            ++console.breaksTaken;
            return true;
        }
    }
    return false;
}

// --- platform/system.h ---

void system_print(const char* text)
{
    console.output += text;
}

void system_exit(int16_t status)
{
    // The status travels in exitStatus because longjmp turns a value of 0 into 1.
    exitStatus = status;
    std::longjmp(exitPoint, 1);
}

const char* system_setting(const char* name)
{
    std::string wanted = name;
    if (wanted == "TOVREL_TIMEOUT") {
        return settings.timeoutSeconds.c_str();
    }
    return nullptr;
}

void console_progress(int32_t, int32_t) {}

uint32_t system_millis()
{
    return now;
}

void system_note(const char*) {}
LineVerdict system_line_fault(LineFault, const char*) { return LineVerdict::GO_ON; }
bool console_keys_typed() { return false; }

// --- platform/pc.h: only the idle wait reaches the PC here ---

void pc_idle()
{
    now += IDLE_MILLIS;
    // The check comes at 86,400,000 ms, after 8,640,000 idles, long before the 32-bit clock could
    // wrap.
    if (now >= HANG_MILLIS) {
        harness_fail("the program waited a whole day of fake time");
    }
    line_idle();
}
