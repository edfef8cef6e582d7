// MEMHOLD.COM KIB: takes all free memory but KIB kilobytes (decimal) and
// stays resident holding it, so that the next program finds just that much.
// Exit status 1 for an argument it cannot read or memory it cannot take.
#include "platform/dos/dos_call.h"
#include "shell/startup.h"

namespace {

constexpr uint8_t DOS_ALLOCATE = 0x48;
constexpr uint8_t DOS_KEEP_RESIDENT = 0x31;
constexpr uint16_t ALL_PARAGRAPHS = 0xFFFF;
constexpr uint16_t PARAGRAPHS_PER_KIB = 64;
constexpr uint16_t OWN_PARAGRAPHS = 0x1000;  // start-up keeps the 64 KiB segment
constexpr uint16_t MCB_PARAGRAPHS = 1;       // the block left free gets a header of its own
constexpr uint32_t KIB_MAX = 640;
constexpr uint32_t DECIMAL_BASE = 10;

bool parse_decimal(const char* text, uint32_t& value)
{
    value = 0;
    if (*text == 0) {
        return false;
    }
    for (; *text != 0; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
        value = value * DECIMAL_BASE + static_cast<uint32_t>(*text - '0');
        if (value > KIB_MAX) {
            return false;
        }
    }
    return true;
}

} // namespace

int16_t program_main(int16_t count, const char* const* args)
{
    uint32_t kib;
    if (count != 1 || !parse_decimal(args[0], kib)) {
        return 1;
    }
    // Asking for everything fails and names the largest free block.
    DosRegisters regs{register_pair(DOS_ALLOCATE, 0), ALL_PARAGRAPHS, 0, 0, 0, 0};
    dos_call(regs);
    const uint32_t left = kib * PARAGRAPHS_PER_KIB;
    if (regs.bx <= left + MCB_PARAGRAPHS) {
        return 1;
    }
    regs = DosRegisters{register_pair(DOS_ALLOCATE, 0), static_cast<uint16_t>(regs.bx - left - MCB_PARAGRAPHS),
                        0, 0, 0, 0};
    if (!dos_call(regs)) {
        return 1;
    }
    regs = DosRegisters{register_pair(DOS_KEEP_RESIDENT, 0), 0, 0, OWN_PARAGRAPHS, 0, 0};
    dos_call(regs);
    return 1;
}
