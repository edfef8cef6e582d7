// Standard output, exit, the environment and the clock on DOS.
#include "platform/system.h"

#include "platform/dos/dos_call.h"
#include "platform/dos/startup.h"
#include "platform/text.h"

namespace {

constexpr uint8_t BREAK_GET = 0x00;
constexpr uint8_t BREAK_SET = 0x01;
constexpr uint16_t PRINT_CHUNK = 128;
constexpr uint16_t SETTING_SIZE = 128;
constexpr uint16_t CUT_MARK_LENGTH = 3;
constexpr uint32_t TICKS_PER_DAY = 0x1800B0;
// A BIOS tick is 65536 / 1193182 s: 2197 ms per 40 ticks, near enough.
constexpr uint32_t TICK_GROUP = 40;
constexpr uint32_t MILLIS_PER_TICK_GROUP = 2197;

struct Clock {
    uint32_t lastTicks;
    uint32_t wrappedTicks; // whole days that passed midnight
};

Clock clock;
uint8_t savedBreakFlag;
char settingValue[SETTING_SIZE];

void write_stdout(const char* bytes, uint16_t length)
{
    DosRegisters regs{register_pair(DOS_WRITE, 0), STDOUT_HANDLE, length,
                      static_cast<uint16_t>(reinterpret_cast<uintptr_t>(bytes)), 0, 0};
    dos_call(regs);
}

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

void system_start()
{
    DosRegisters regs{register_pair(DOS_BREAK_FLAG, BREAK_GET), 0, 0, 0, 0, 0};
    dos_call(regs);
    savedBreakFlag = low_byte(regs.dx);
    // Break checks only on console calls: Ctrl-C then stays a key.
    regs = DosRegisters{register_pair(DOS_BREAK_FLAG, BREAK_SET), 0, 0, 0, 0, 0};
    dos_call(regs);
    clock.lastTicks = far_read_long(BIOS_DATA_SEGMENT, BIOS_TIMER_TICKS);
}

// As a C library's text-mode standard output: LF goes out as CR LF.
void system_print(const char* text)
{
    char chunk[PRINT_CHUNK];
    uint16_t length = 0;
    for (; *text != 0; ++text) {
        if (length + 2 > PRINT_CHUNK) {
            write_stdout(chunk, length);
            length = 0;
        }
        if (*text == '\n') {
            chunk[length++] = '\r';
        }
        chunk[length++] = *text;
    }
    if (length > 0) {
        write_stdout(chunk, length);
    }
}

void system_exit(int16_t status)
{
    DosRegisters regs{register_pair(DOS_BREAK_FLAG, BREAK_SET), 0, 0, savedBreakFlag, 0, 0};
    dos_call(regs);
    regs = DosRegisters{register_pair(DOS_EXIT, static_cast<uint8_t>(status)), 0, 0, 0, 0, 0};
    dos_call(regs);
    for (;;) {
    }
}

// The environment block: NAME=value strings, each ended by a zero, the
// block by an empty one. Names match in any case, as DOS stores them upper.
// The value stays valid until the next call.
const char* system_setting(const char* name)
{
    uint16_t segment = far_read_word(program_segment(), PSP_ENVIRONMENT);
    if (segment == 0) {
        return nullptr;
    }
    uint16_t offset = 0;
    while (far_read_byte(segment, offset) != 0) {
        uint16_t at = offset;
        const char* wanted = name;
        while (*wanted != 0 && upper(static_cast<char>(far_read_byte(segment, at))) == upper(*wanted)) {
            ++at;
            ++wanted;
        }
        bool match = *wanted == 0 && far_read_byte(segment, at) == '=';
        if (match) {
            ++at;
            uint16_t length = 0;
            bool cut = false;
            for (char c; (c = static_cast<char>(far_read_byte(segment, at))) != 0; ++at) {
                if (length + 1 < SETTING_SIZE) {
                    settingValue[length++] = c;
                } else {
                    cut = true;
                }
            }
            // A value too long to hold must not read as its start: it ends
            // in "...", which no setting takes.
            if (cut) {
                for (uint16_t i = SETTING_SIZE - 1 - CUT_MARK_LENGTH; i < SETTING_SIZE - 1; ++i) {
                    settingValue[i] = '.';
                }
            }
            settingValue[length] = 0;
            return settingValue;
        }
        while (far_read_byte(segment, offset) != 0) {
            ++offset;
        }
        ++offset;
    }
    return nullptr;
}

uint32_t system_millis()
{
    uint32_t ticks = far_read_long(BIOS_DATA_SEGMENT, BIOS_TIMER_TICKS);
    if (ticks < clock.lastTicks) {
        clock.wrappedTicks += TICKS_PER_DAY;
    }
    clock.lastTicks = ticks;
    uint32_t elapsed = clock.wrappedTicks + ticks;
    return elapsed / TICK_GROUP * MILLIS_PER_TICK_GROUP +
           elapsed % TICK_GROUP * MILLIS_PER_TICK_GROUP / TICK_GROUP;
}

// DOS keeps no record of the link.
void system_note(const char*) {}

// The DOS screen stays as it is: a cut line runs as the typist saw it.
LineVerdict system_line_fault(LineFault, const char*)
{
    return LineVerdict::GO_ON;
}
