#include "transfer/protocol.h"

#include "platform/console.h"
#include "platform/pc.h"
#include "platform/system.h"
#include "platform/text.h"
#include "serial/link.h"
#include "transfer/extension.h"

namespace {
FAR_STORAGE uint8_t trackBytes[HD_TRACK_SIZE];
} // namespace

const FarBuffer trackBuffer{trackBytes};

namespace {

inline constexpr int16_t NO_BYTE = -1;
inline constexpr uint32_t DEFAULT_TIMEOUT_SECONDS = 30;
inline constexpr uint32_t MILLIS_PER_SECOND = 1000;
inline constexpr uint32_t TIMEOUT_SECONDS_MAX = 0xFFFFFFFFu / MILLIS_PER_SECOND;
inline constexpr uint16_t FINAL_LINE_WIDTH = 40;
inline constexpr uint16_t STOPPING_LINE_WIDTH = 79;
inline constexpr uint16_t REASON_SIZE = 120;
const char* const TIMEOUT_SETTING = "TOVREL_TIMEOUT";
// How much of a refused setting its line shows.
inline constexpr uint16_t SHOWN_SETTING_SIZE = 41;

// Checking an out-of-step AMIGA: what is still on its way must have stopped
// for QUIET_MILLIS (longer than a real drive's pause between reading a track
// and sending it), and a server in its command loop answers a motor command
// within PROBE_MILLIS with exactly one ACK.
inline constexpr uint32_t QUIET_MILLIS = 1500;
inline constexpr uint32_t PROBE_MILLIS = 5000;
inline constexpr uint8_t MOTOR_ON = 1;
inline constexpr uint8_t MOTOR_OFF = 0;

const char* const ABANDONED_TEXT = "Abandoned: the AMIGA may be out of step. Restart its server program.";
const char* const CLOSED_TEXT = "The line to the AMIGA is closed: it is opened again for the next command.";
const char* const OUT_OF_STEP_TEXT = "The link may be out of step with the AMIGA: checking it first...";
const char* const NOT_IN_LOOP_TEXT = "The AMIGA is not back in its command loop. Restart its server program.";
const char* const KEEPS_SENDING_TEXT = "The AMIGA keeps sending. Restart its server program.";
const char* const IN_STEP_TEXT = "The AMIGA answers: the link is in step again.";
const char* const LAST_BYTES_TEXT = "Sending the last bytes (Escape stops the wait)...\r\n";

// The end of a session waits for queued bytes while they move: a byte
// takes 91 ms at 110 bit/s, so this much without one taken means the line
// has stopped. The notice comes once the wait is long enough to be seen.
inline constexpr uint32_t SEND_STALL_MILLIS = 2000;
inline constexpr uint32_t SEND_NOTICE_MILLIS = 1000;
const char* const OVERRUN_TEXT = "Bytes were lost: the PC did not keep up with the rate. Try a lower rate.";

uint32_t timeoutSeconds = DEFAULT_TIMEOUT_SECONDS;

// The running command's state.
bool stopRequested = false;
bool stoppingShown = false;  // the row holds the long stopping line
bool waitFailed = false;
bool bytesLeftKnown = false;
uint32_t bytesLeft = 0;

// No ACK yet this session: a server at another rate is the likelier cause
// of a first exchange that fails, which is said once.
bool answerSeen = false;
bool rateHintGiven = false;

// False from the moment an exchange ends early until the AMIGA has been
// seen answering in its command loop again.
bool linkInStep = true;

enum class WaitEnd : uint8_t { BYTE, SILENCE, ABANDONED, CLOSED };

inline constexpr uint16_t DECIMAL_SIZE = 11;  // 4294967295 and its terminator
inline constexpr uint32_t DECIMAL_BASE = 10;
inline constexpr int32_t COUNT_MAX = 0x7FFFFFFF;

uint32_t timeout_millis()
{
    return timeoutSeconds * MILLIS_PER_SECOND;
}

// value in decimal, for counts that may not fit an int32_t.
void unsigned_text(uint32_t value, char (&text)[DECIMAL_SIZE])
{
    char digits[DECIMAL_SIZE];
    uint16_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % DECIMAL_BASE);
        value /= DECIMAL_BASE;
    } while (value != 0);
    for (uint16_t i = 0; i < count; ++i) {
        text[i] = digits[count - 1 - i];
    }
    text[count] = '\0';
}

// A wait ended early: the line says why, the link counts as out of step,
// and every later wait of this command ends at once.
void wait_failed(const char* text)
{
    waitFailed = true;
    linkInStep = false;
    write_final_line(text);
    // A byte the UART lost is the likelier cause.
    if (link_overruns() != 0) {
        write_final_line(OVERRUN_TEXT);
    }
}

// Rate numbers skip index 1 (150 bit/s).
void hint_rate_once()
{
    if (answerSeen || rateHintGiven) {
        return;
    }
    rateHintGiven = true;
    const int16_t rate = link_rate();
    char text[FORMAT_BUFFER_SIZE];
    text_print(text, FORMAT_BUFFER_SIZE,
               "The AMIGA's server may run at another rate: start it as TovrelServer %d.",
               rate == 0 ? 0 : rate - 1);
    write_final_line(text);
}

// A break key: the first asks the command to finish, the second abandons.
// False when the wait must end.
bool break_allows_going_on(bool stopFinishes)
{
    if (!console_take_break()) {
        return true;
    }
    if (stopFinishes && !stopRequested) {
        stopRequested = true;
        show_stopping();
        return true;
    }
    return false;
}

// The AMIGA cannot answer before it holds every byte the PC sent, and at a
// low rate that takes long (a block at 1200 bit/s: 47 s). True when the
// driver's transmit queue has moved since last asked.
uint16_t pendingSeen = 0;

bool sending_moved()
{
    const uint16_t pending = link_send_pending();
    const bool moved = pending != pendingSeen;
    pendingSeen = pending;
    return moved;
}

// Waits for one byte until limit milliseconds (0: for ever) have passed
// since `since`; a move of the PC's own sending counts as the start again.
WaitEnd wait_for_byte(uint32_t limit, bool stopFinishes, int16_t& value, uint32_t& since)
{
    value = link_receive();
    if (value != NO_BYTE) {
        return WaitEnd::BYTE;
    }
    for (;;) {
        if (sending_moved()) {
            since = system_millis();
        }
        value = link_receive();
        if (value != NO_BYTE) {
            return WaitEnd::BYTE;
        }
        if (!break_allows_going_on(stopFinishes)) {
            return WaitEnd::ABANDONED;
        }
        if (link_line_closed()) {
            return WaitEnd::CLOSED;
        }
        if (limit != 0 && system_millis() - since >= limit) {
            return WaitEnd::SILENCE;
        }
        pc_idle();
    }
}

// The same, the time counted from now: a wait for silence.
WaitEnd wait_for_byte(uint32_t limit, bool stopFinishes, int16_t& value)
{
    value = link_receive();
    if (value != NO_BYTE) {
        return WaitEnd::BYTE;
    }
    uint32_t since = system_millis();
    return wait_for_byte(limit, stopFinishes, value, since);
}

// Parses a whole decimal number of seconds; false for anything else.
bool parse_seconds(const char* text, uint32_t& seconds)
{
    if (text[0] == '\0') {
        return false;
    }
    uint32_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        uint32_t digit = static_cast<uint32_t>(*p - '0');
        if (value > (TIMEOUT_SECONDS_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    seconds = value;
    return true;
}

// Reopens a closed line; false, after a line saying why, when it stays
// closed.
bool line_ready()
{
    if (!link_line_closed()) {
        return true;
    }
    char reason[REASON_SIZE];
    LineReopen state = link_line_reopen(reason, REASON_SIZE);
    if (state == LineReopen::FAILED) {
        console_format("The line to the AMIGA is closed and cannot be opened again: %s\r\n", reason);
        return false;
    }
    // Whatever the AMIGA was doing when the line went, it may still be at it.
    linkInStep = false;
    extension_forget();
    if (state == LineReopen::UP) {
        return true;
    }
    console_format("Waiting for the line to the AMIGA: %s\r", reason);
    uint32_t start = system_millis();
    uint32_t limit = timeout_millis();
    while (link_line_closed()) {
        if (console_take_break()) {
            write_final_line("Stopped at a key press: the line to the AMIGA is still closed.");
            return false;
        }
        if (limit != 0 && system_millis() - start >= limit) {
            char text[FORMAT_BUFFER_SIZE];
            text_print(text, FORMAT_BUFFER_SIZE, "The line to the AMIGA is still closed after %ld s.",
                       static_cast<int32_t>(timeoutSeconds));
            write_final_line(text);
            return false;
        }
        pc_idle();
        state = link_line_reopen(reason, REASON_SIZE);
        if (state == LineReopen::FAILED) {
            console_write("\r\n");
            console_format("The line to the AMIGA cannot be opened again: %s\r\n", reason);
            return false;
        }
    }
    write_final_line("The line to the AMIGA is open again.");
    return true;
}

// Lets whatever is still on its way arrive and go: true once the line has
// been quiet for QUIET_MILLIS.
bool drain_until_quiet()
{
    uint32_t start = system_millis();
    uint32_t limit = timeout_millis();
    for (;;) {
        link_reset_input();
        int16_t value;
        WaitEnd end = wait_for_byte(QUIET_MILLIS, false, value);
        if (end == WaitEnd::SILENCE) {
            return true;
        }
        if (end == WaitEnd::ABANDONED) {
            write_final_line("Stopped at a key press: the link is still out of step.");
            return false;
        }
        if (end == WaitEnd::CLOSED) {
            write_final_line(CLOSED_TEXT);
            return false;
        }
        if (limit != 0 && system_millis() - start >= limit) {
            write_final_line(KEEPS_SENDING_TEXT);
            return false;
        }
    }
}

// Asks the AMIGA to switch the motor on: a server in its command loop
// answers exactly one ACK. Neither byte is 0, so a server still waiting for
// an old exchange's ACK takes nothing from it.
bool probe_command_loop()
{
    uint32_t limit = timeout_millis() != 0 && timeout_millis() < PROBE_MILLIS ? timeout_millis() : PROBE_MILLIS;
    link_reset_input();
    send_byte(OP_MOTOR);
    send_byte(MOTOR_ON);
    int16_t value;
    WaitEnd end = wait_for_byte(limit, false, value);
    if (end == WaitEnd::BYTE && value == ACK) {
        end = wait_for_byte(QUIET_MILLIS, false, value);
        if (end == WaitEnd::SILENCE) {
            return true;
        }
    }
    if (end == WaitEnd::ABANDONED) {
        write_final_line("Stopped at a key press: the link is still out of step.");
    } else if (end == WaitEnd::CLOSED) {
        write_final_line(CLOSED_TEXT);
    } else {
        write_final_line(NOT_IN_LOOP_TEXT);
    }
    return false;
}

bool check_in_step()
{
    if (linkInStep) {
        return true;
    }
    console_write(OUT_OF_STEP_TEXT);
    console_write("\r\n");
    if (!drain_until_quiet() || !probe_command_loop()) {
        return false;
    }
    linkInStep = true;
    if (!open_exchange(OP_MOTOR, MOTOR_OFF)) {
        return false;
    }
    write_final_line(IN_STEP_TEXT);
    return true;
}

} // namespace

bool protocol_load_settings()
{
    linkInStep = true;
    stopRequested = false;
    stoppingShown = false;
    waitFailed = false;
    answerSeen = false;
    rateHintGiven = false;
    const char* setting = system_setting(TIMEOUT_SETTING);
    if (setting == nullptr || setting[0] == '\0') {
        timeoutSeconds = DEFAULT_TIMEOUT_SECONDS;
        return extension_load_setting();
    }
    if (!parse_seconds(setting, timeoutSeconds)) {
        char shown[SHOWN_SETTING_SIZE];
        text_shown(shown, SHOWN_SETTING_SIZE, setting);
        char text[FORMAT_BUFFER_SIZE];
        text_print(text, FORMAT_BUFFER_SIZE, "%s must be a whole number of seconds from 0 to %ld (0 waits for ever): \"%s\"\n",
                   TIMEOUT_SETTING, static_cast<int32_t>(TIMEOUT_SECONDS_MAX), shown);
        system_print(text);
        return false;
    }
    return extension_load_setting();
}

bool command_begin(CommandKind kind)
{
    stopRequested = false;
    stoppingShown = false;
    waitFailed = false;
    bytesLeftKnown = false;
    if (kind == CommandKind::QUIT) {
        // Nothing to say goodbye to on a closed line.
        if (link_line_closed()) {
            console_write("The line to the AMIGA is closed: its server program was not told to quit.\r\n");
            return false;
        }
        return check_in_step() && extension_begin(false);
    }
    if (!line_ready()) {
        return false;
    }
    return kind == CommandKind::SINGLE_BYTE || (check_in_step() && extension_begin(true));
}

void write_final_line(const char* text)
{
    char line[FORMAT_BUFFER_SIZE];
    uint16_t length = text_copy(line, text, FORMAT_BUFFER_SIZE - 3);
    uint16_t width = stoppingShown ? STOPPING_LINE_WIDTH : FINAL_LINE_WIDTH;
    stoppingShown = false;
    while (length < width) {
        line[length++] = ' ';
    }
    line[length] = '\0';
    console_write("\r");
    console_write(line);
    console_write("\r\n");
}

bool stop_requested()
{
    return stopRequested;
}

void exchange_left(uint32_t bytes)
{
    bytesLeft = bytes;
    bytesLeftKnown = true;
    if (stopRequested) {
        show_stopping();
    }
}

void show_stopping()
{
    char line[FORMAT_BUFFER_SIZE];
    uint16_t length;
    if (bytesLeftKnown) {
        char left[DECIMAL_SIZE];
        unsigned_text(bytesLeft, left);
        length = text_print(line, FORMAT_BUFFER_SIZE, "Stopping: %s bytes left to keep the AMIGA in step (Esc again abandons)",
                            left);
    } else {
        length = text_print(line, FORMAT_BUFFER_SIZE, "Stopping: finishing the exchange with the AMIGA (Esc again abandons)");
    }
    while (length < STOPPING_LINE_WIDTH) {
        line[length++] = ' ';
    }
    line[length] = '\0';
    console_write("\r");
    console_write(line);
    console_write("\r");
    stoppingShown = true;
}

void stop_finished()
{
    write_final_line("Stopped at a key press: the AMIGA is in step.");
}

namespace {

// The line for a wait of this command that ended early; strays counts the
// bytes that came while an ACK was awaited.
void wait_ended(WaitEnd end, uint32_t strays)
{
    char text[FORMAT_BUFFER_SIZE];
    switch (end) {
    case WaitEnd::BYTE:
        return;
    case WaitEnd::ABANDONED:
        wait_failed(ABANDONED_TEXT);
        return;
    case WaitEnd::CLOSED:
        wait_failed(CLOSED_TEXT);
        return;
    case WaitEnd::SILENCE:
        if (strays == 0) {
            text_print(text, FORMAT_BUFFER_SIZE, "The AMIGA does not answer: no byte in %ld s. Restart its server program.",
                       static_cast<int32_t>(timeoutSeconds));
        } else {
            text_print(text, FORMAT_BUFFER_SIZE, "No answer from the AMIGA in %ld s: %ld bytes that were not an answer.",
                       static_cast<int32_t>(timeoutSeconds), static_cast<int32_t>(strays));
        }
        wait_failed(text);
        hint_rate_once();
        return;
    }
}

} // namespace

int16_t receive_byte()
{
    if (waitFailed) {
        return NO_BYTE;
    }
    int16_t value;
    WaitEnd end = wait_for_byte(timeout_millis(), true, value);
    if (end == WaitEnd::BYTE) {
        return value;
    }
    wait_ended(end, 0);
    return NO_BYTE;
}

// The block bytes keep the silence rule; the wait for an ACK also ends when
// the time-out has passed since it began, however many other bytes come, so
// a peer that keeps talking cannot keep it alive.
bool wait_ack()
{
    if (waitFailed) {
        return false;
    }
    const uint32_t limit = timeout_millis();
    uint32_t since = system_millis();
    uint32_t strays = 0;
    for (;;) {
        int16_t value;
        WaitEnd end = wait_for_byte(limit, true, value, since);
        if (end != WaitEnd::BYTE) {
            wait_ended(end, strays);
            return false;
        }
        if (value == ACK) {
            answerSeen = true;
            return true;
        }
        if (strays < static_cast<uint32_t>(COUNT_MAX)) {
            ++strays;
        }
        // Bytes that never stop would never let the wait look for a break
        // or at the clock.
        if (!break_allows_going_on(true)) {
            wait_ended(WaitEnd::ABANDONED, strays);
            return false;
        }
        if (sending_moved()) {
            since = system_millis();
        }
        if (limit != 0 && system_millis() - since >= limit) {
            wait_ended(WaitEnd::SILENCE, strays);
            return false;
        }
    }
}

namespace {

void store(uint8_t* buffer, uint16_t index, uint8_t value)
{
    buffer[index] = value;
}

void store(FarBuffer buffer, uint16_t index, uint8_t value)
{
    far_put(buffer, index, value);
}

template <typename Buffer>
bool receive_into(Buffer buffer, uint16_t size)
{
    // A fast line may never leave the queue empty: look for a break here too.
    if (!waitFailed && !break_allows_going_on(true)) {
        wait_failed(ABANDONED_TEXT);
    }
    uint16_t done = 0;
    while (done < size) {
        if (waitFailed) {
            return false;
        }
        // What has come, in one go; a wait only when nothing has.
        const uint16_t taken = link_receive_block(buffer + done, static_cast<uint16_t>(size - done));
        if (taken != 0) {
            done = static_cast<uint16_t>(done + taken);
            continue;
        }
        int16_t value = receive_byte();
        if (value == NO_BYTE) {
            return false;
        }
        store(buffer, done++, static_cast<uint8_t>(value));
    }
    return true;
}

template <typename Buffer>
bool send_from(Buffer buffer, uint16_t size)
{
    if (!waitFailed && !break_allows_going_on(true)) {
        wait_failed(ABANDONED_TEXT);
    }
    if (waitFailed) {
        return false;
    }
    link_send_block(buffer, size);
    return true;
}

} // namespace

bool receive_block(uint8_t* buffer, uint16_t size)
{
    return receive_into(buffer, size);
}

bool receive_block(FarBuffer buffer, uint16_t size)
{
    return receive_into(buffer, size);
}

void send_byte(uint8_t value)
{
    link_send(value);
}

bool send_block(const uint8_t* buffer, uint16_t size)
{
    return send_from(buffer, size);
}

bool send_block(FarBuffer buffer, uint16_t size)
{
    return send_from(buffer, size);
}

void reset_input()
{
    link_reset_input();
}

void exchange_out_of_step(const char* text)
{
    wait_failed(text);
}

bool open_exchange(uint8_t opcode, uint8_t parameter)
{
    if (waitFailed) {
        return false;
    }
    link_reset_input();
    frames_begin(opcode, parameter);
    send_byte(opcode);
    send_byte(parameter);
    return wait_ack();
}

bool finish_sending()
{
    uint16_t left = link_send_pending();
    const uint32_t start = system_millis();
    uint32_t movedAt = start;
    bool noticed = false;
    while (left != 0) {
        const uint32_t now = system_millis();
        if (!noticed && now - start >= SEND_NOTICE_MILLIS) {
            noticed = true;
            // On a row of its own, not after the last prompt.
            if (console_column() != 1) {
                console_write("\r\n");
            }
            console_write(LAST_BYTES_TEXT);
        }
        if (now - movedAt >= SEND_STALL_MILLIS || console_take_break()) {
            char line[FORMAT_BUFFER_SIZE];
            text_print(line, FORMAT_BUFFER_SIZE, "%d %s not sent to the AMIGA.", left,
                       left == 1 ? "byte was" : "bytes were");
            write_final_line(line);
            return false;
        }
        pc_idle();
        const uint16_t nowLeft = link_send_pending();
        if (nowLeft != left) {
            left = nowLeft;
            movedAt = system_millis();
        }
    }
    // The UART's own last bytes, a FIFO's too: a few character times.
    movedAt = system_millis();
    while (!link_sent_all()) {
        if (system_millis() - movedAt >= SEND_STALL_MILLIS) {
            write_final_line("The serial port did not send its last bytes to the AMIGA.");
            return false;
        }
        pc_idle();
    }
    return true;
}
