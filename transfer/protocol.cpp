#include "transfer/protocol.h"

#include "platform/console.h"
#include "platform/pc.h"
#include "platform/system.h"
#include "platform/text.h"
#include "serial/link.h"

uint8_t trackBuffer[TRACK_SIZE];

namespace {

inline constexpr int16_t NO_BYTE = -1;
inline constexpr int32_t DEFAULT_TIMEOUT_SECONDS = 30;
inline constexpr uint32_t MILLIS_PER_SECOND = 1000;
inline constexpr uint32_t TIMEOUT_SECONDS_MAX = 0xFFFFFFFFu / MILLIS_PER_SECOND;
inline constexpr uint16_t FINAL_LINE_WIDTH = 40;
const char* const TIMEOUT_SETTING = "TOVREL_TIMEOUT";

bool timeoutLoaded = false;
uint32_t timeoutSeconds = 0;

uint32_t timeout_seconds()
{
    if (!timeoutLoaded) {
        const char* setting = system_setting(TIMEOUT_SETTING);
        int32_t seconds = setting != nullptr && setting[0] != '\0' ? text_decimal(setting)
                                                                    : DEFAULT_TIMEOUT_SECONDS;
        if (seconds < 0) {
            seconds = DEFAULT_TIMEOUT_SECONDS;
        }
        timeoutSeconds = static_cast<uint32_t>(seconds) > TIMEOUT_SECONDS_MAX
            ? TIMEOUT_SECONDS_MAX
            : static_cast<uint32_t>(seconds);
        timeoutLoaded = true;
    }
    return timeoutSeconds;
}

} // namespace

void write_final_line(const char* text)
{
    char line[FORMAT_BUFFER_SIZE];
    uint16_t length = text_copy(line, text, FORMAT_BUFFER_SIZE - 3);
    while (length < FINAL_LINE_WIDTH) {
        line[length++] = ' ';
    }
    line[length] = '\0';
    console_write("\r");
    console_write(line);
    console_write("\r\n");
}

int16_t receive_byte()
{
    int16_t value = link_receive();
    if (value != NO_BYTE) {
        return value;
    }
    // Nothing queued: sleep between looks, and give up at a break key or
    // after a silence of the time-out.
    uint32_t silenceStart = system_millis();
    uint32_t limit = timeout_seconds() * MILLIS_PER_SECOND;
    for (;;) {
        value = link_receive();
        if (value != NO_BYTE) {
            return value;
        }
        if (console_take_break()) {
            write_final_line("Stopped at a key press.");
            return NO_BYTE;
        }
        if (limit != 0 && system_millis() - silenceStart >= limit) {
            char text[FORMAT_BUFFER_SIZE];
            text_print(text, FORMAT_BUFFER_SIZE, "The AMIGA does not answer: no byte in %ld s.",
                       static_cast<int32_t>(timeout_seconds()));
            write_final_line(text);
            return NO_BYTE;
        }
        pc_idle();
    }
}

bool wait_ack()
{
    for (;;) {
        int16_t value = receive_byte();
        if (value == NO_BYTE) {
            return false;
        }
        if (value == ACK) {
            return true;
        }
    }
}

bool receive_block(uint8_t* buffer, uint16_t size)
{
    for (uint16_t i = 0; i < size; ++i) {
        int16_t value = receive_byte();
        if (value == NO_BYTE) {
            return false;
        }
        buffer[i] = static_cast<uint8_t>(value);
    }
    return true;
}

void send_byte(uint8_t value)
{
    link_send(value);
}

void send_block(const uint8_t* buffer, uint16_t size)
{
    for (uint16_t i = 0; i < size; ++i) {
        link_send(buffer[i]);
    }
}

bool open_exchange(uint8_t opcode, uint8_t parameter)
{
    link_reset_input();
    send_byte(opcode);
    send_byte(parameter);
    return wait_ack();
}
