#include "platform/dos/keys.h"

#include "platform/console.h"
#include "platform/dos/dos_call.h"

namespace {

// int 16h services (AH).
constexpr uint8_t KEYBOARD_READ = 0x00;
constexpr uint8_t KEYBOARD_PEEK = 0x01;

constexpr uint8_t IOCTL_GET_DEVICE_INFO = 0x00;
constexpr uint16_t DEVICE_IS_CHARACTER = 0x80;
constexpr uint16_t DEVICE_IS_CONSOLE_INPUT = 0x01;

constexpr uint8_t CTRL_Z = 26;
constexpr uint8_t CR = 13;
constexpr uint8_t LF = 10;
constexpr uint16_t INPUT_BUFFER_SIZE = 512;

enum class Source : uint8_t { UNKNOWN, KEYBOARD, STREAM };

struct StreamInput {
    uint8_t buffer[INPUT_BUFFER_SIZE];
    uint16_t length;
    uint16_t next;
    bool ended;
    bool afterCr; // the last key delivered was a CR: a LF right after it is dropped
};

Source source = Source::UNKNOWN;
StreamInput stream;

Source input_source()
{
    if (source == Source::UNKNOWN) {
        DosRegisters regs{register_pair(DOS_IOCTL, IOCTL_GET_DEVICE_INFO), STDIN_HANDLE, 0, 0, 0, 0};
        bool console = dos_call(regs) && (regs.dx & DEVICE_IS_CHARACTER) != 0 &&
                       (regs.dx & DEVICE_IS_CONSOLE_INPUT) != 0;
        source = console ? Source::KEYBOARD : Source::STREAM;
    }
    return source;
}

// The next byte of standard input without taking it; -1 at its end.
int16_t stream_peek()
{
    if (stream.ended) {
        return -1;
    }
    if (stream.next == stream.length) {
        DosRegisters regs{register_pair(DOS_READ, 0), STDIN_HANDLE, INPUT_BUFFER_SIZE,
                          static_cast<uint16_t>(reinterpret_cast<uintptr_t>(stream.buffer)), 0, 0};
        if (!dos_call(regs) || regs.ax == 0) {
            stream.ended = true;
            return -1;
        }
        stream.length = regs.ax;
        stream.next = 0;
    }
    uint8_t byte = stream.buffer[stream.next];
    if (byte == CTRL_Z) {
        stream.ended = true;
        return -1;
    }
    return byte;
}

// The LF of a CR LF pair belongs to the Enter already delivered for the CR.
void stream_skip_pair_end()
{
    if (stream.afterCr && stream_peek() == LF) {
        ++stream.next;
    }
    stream.afterCr = false;
}

int16_t stream_read()
{
    stream_skip_pair_end();
    int16_t byte = stream_peek();
    if (byte < 0) {
        return KEY_END_OF_INPUT;
    }
    ++stream.next;
    stream.afterCr = byte == CR;
    return byte == LF ? KEY_ENTER : byte;
}

// The keyboard's next key as int 16h reports it (scan code and ASCII code,
// 0 for Ctrl-Break), left in the buffer; false when none waits.
bool keyboard_peek(uint16_t& key)
{
    uint16_t ax = register_pair(KEYBOARD_PEEK, 0);
    bool none;
    asm volatile("int $0x16" : "+a"(ax), "=@ccz"(none) : : "memory");
    key = ax;
    return !none;
}

void keyboard_take()
{
    uint16_t ax = register_pair(KEYBOARD_READ, 0);
    asm volatile("int $0x16" : "+a"(ax) : : "memory", "cc");
}

bool is_break_key(uint16_t key)
{
    uint8_t code = low_byte(key);
    return key == 0 || code == KEY_ESCAPE || code == KEY_CTRL_C;
}

// Extended keys (arrows, function keys) come as two codes, 0 and then the
// scan code, each delivered in turn as DOS reports them.
int16_t keyboard_read()
{
    DosRegisters regs{register_pair(DOS_READ_KEY_NO_ECHO, 0), 0, 0, 0, 0, 0};
    dos_call(regs);
    return low_byte(regs.ax);
}

} // namespace

int16_t keys_read()
{
    return input_source() == Source::KEYBOARD ? keyboard_read() : stream_read();
}

bool keys_take_break()
{
    uint16_t key;
    if (keyboard_peek(key) && is_break_key(key)) {
        keyboard_take();
        return true;
    }
    if (input_source() == Source::STREAM) {
        stream_skip_pair_end();
        int16_t byte = stream_peek();
        if (byte == KEY_ESCAPE || byte == KEY_CTRL_C) {
            ++stream.next;
            return true;
        }
    }
    return false;
}
