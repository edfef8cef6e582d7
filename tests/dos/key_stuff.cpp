// KEYSTUFF.COM: puts keys into the BIOS keyboard buffer (int 16h AH=05h),
// as if typed, for the program run after it. Each argument is text typed
// as it stands, or one of /C (Ctrl-C), /E (Escape), /R (Enter). The buffer
// holds 15 keys.
#include "platform/system.h"
#include "platform/text.h"
#include "shell/startup.h"

namespace {

constexpr uint8_t KEYBOARD_STORE = 0x05;
constexpr uint16_t KEY_CTRL_C_WORD = 0x2E03;
constexpr uint16_t KEY_ESCAPE_WORD = 0x011B;
constexpr uint16_t KEY_ENTER_WORD = 0x1C0D;

bool store(uint16_t key)
{
    uint16_t ax = KEYBOARD_STORE << 8;
    asm volatile("int $0x16" : "+a"(ax) : "c"(key) : "memory", "cc");
    return (ax & 0xFF) == 0;
}

} // namespace

int16_t program_main(int16_t count, const char* const* args)
{
    for (int16_t i = 0; i < count; ++i) {
        const char* word = args[i];
        bool stored = true;
        if (text_equal(word, "/C")) {
            stored = store(KEY_CTRL_C_WORD);
        } else if (text_equal(word, "/E")) {
            stored = store(KEY_ESCAPE_WORD);
        } else if (text_equal(word, "/R")) {
            stored = store(KEY_ENTER_WORD);
        } else {
            for (; *word != 0 && stored; ++word) {
                stored = store(static_cast<uint8_t>(*word));
            }
        }
        if (!stored) {
            system_print("KEYSTUFF: the keyboard buffer is full\n");
            return 1;
        }
    }
    return 0;
}
