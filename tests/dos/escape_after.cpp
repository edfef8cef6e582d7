// ESCAPE.COM TEXT: stays resident and types Escape (into the BIOS keyboard
// buffer, as if pressed) once, at the first timer tick that finds a screen
// row beginning with TEXT, for the program run after it. Exit status 1 for
// a TEXT it cannot hold. The tick's entry is in escape_after_entry.S.
#include "platform/dos/dos_call.h"
#include "platform/pc.h"
#include "shell/startup.h"

extern "C" {
extern FarPointer escapeOldTick;
extern char escapeText[];
extern uint16_t escapeLength;
void escape_tick_entry();
}

namespace {

constexpr uint8_t USER_TICK_VECTOR = 0x1C;
constexpr uint8_t DOS_KEEP_RESIDENT = 0x31;
constexpr uint16_t OWN_PARAGRAPHS = 0x1000;  // start-up keeps the 64 KiB segment
constexpr uint16_t TEXT_MAX = 16;             // escape_after_entry.S's room

} // namespace

int16_t program_main(int16_t count, const char* const* args)
{
    if (count != 1) {
        return 1;
    }
    uint16_t length = 0;
    for (const char* at = args[0]; *at != 0; ++at) {
        if (length == TEXT_MAX) {
            return 1;
        }
        escapeText[length++] = *at;
    }
    escapeLength = length;
    escapeOldTick = pc_get_vector(USER_TICK_VECTOR);
    pc_set_vector(USER_TICK_VECTOR,
                  FarPointer{static_cast<uint16_t>(reinterpret_cast<uintptr_t>(escape_tick_entry)), program_segment()});
    DosRegisters regs{register_pair(DOS_KEEP_RESIDENT, 0), 0, 0, OWN_PARAGRAPHS, 0, 0};
    dos_call(regs);
    return 1;
}
