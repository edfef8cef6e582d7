// TovrelServer: the AMIGA's end of the link. It answers every exchange that
// the PC client opens, byte for byte as the client expects: tracks of DF0:
// through trackdisk.device, files through dos.library, the ROM from
// 0xF80000, all over Paula's serial port. One line on the console per exchange; it ends on
// OP_QUIT or Ctrl-C and gives back everything it took.
//
// Freestanding: no library, no heap but two chip-memory track buffers (the
// track, and the one read ahead or written behind); every other buffer and
// request is a fixed module-level record. Kickstart 1.2
// calls only, 68000 instructions only.
#include "amiga/extension.h"
#include "amiga/os.h"
#include "amiga/server.h"

namespace {

// --- the protocol ---
constexpr uint8_t ACK = 0;
constexpr uint8_t OP_READ_TRACK = 1;
constexpr uint8_t OP_MOTOR = 2;
constexpr uint8_t OP_QUIT = 3;
constexpr uint8_t OP_WRITE_TRACK = 4;
constexpr uint8_t OP_PUT_FILE = 5;
constexpr uint8_t OP_END_WRITE = 6;
constexpr uint8_t OP_GET_FILE = 7;
constexpr uint8_t OP_GET_ROM = 8;
constexpr uint8_t OP_X_READ_TRACK = 10;    // the extended link's (amiga/extension.cpp)
constexpr uint8_t OP_X_WRITE_TRACK = 11;

constexpr uint32_t TRACK_SIZE = 5632;
constexpr uint8_t TRACK_LAST = 159;
constexpr uint32_t FILE_SIZE_BYTES = 4;
constexpr uint32_t ROM_BASE = 0xF80000;
constexpr uint32_t ROM_PART_SIZE = 4096;
constexpr uint32_t ROM_PART_COUNT = 128;
constexpr uint32_t NAME_MAX = 255;   // the length byte's range; the client sends 1 to 79

// The rate numbers of the PC client's command line: 0 to 9.
constexpr uint32_t RATES[] = {110, 300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
constexpr uint32_t RATE_COUNT = sizeof(RATES) / sizeof(RATES[0]);
constexpr uint32_t DEFAULT_RATE_NUMBER = 6;   // 19200, the PC's default

constexpr uint32_t TRACKDISK_UNIT = 0;   // DF0:

constexpr int32_t RETURN_OK = 0;
constexpr int32_t RETURN_ERROR = 10;
constexpr int32_t RETURN_FAIL = 20;

const char DOS_NAME[] = "dos.library";
const char TRACKDISK_NAME[] = "trackdisk.device";
constexpr uint32_t DOS_VERSION = 33;   // Kickstart 1.2

// --- module-level state ---
void* dosBase;
int32_t console;
uint8_t* trackBuffer;   // TRACK_SIZE bytes of chip memory: the disk's DMA needs it

MsgPort diskPort;
IOStdReq diskRequest;
bool diskOpen;
bool breakRequested;   // Ctrl-C: the session ends

uint8_t exchangeBytes[FILE_SIZE_BYTES + NAME_MAX + 1];   // a file header, with room for a terminator
char lineText[160];
uint32_t lineLength;

// --- the console: one line per exchange ---
void text(const char* s)
{
    while (*s != '\0' && lineLength < sizeof(lineText) - 1) {
        lineText[lineLength++] = *s++;
    }
}

void number(uint32_t value)
{
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0 && lineLength < sizeof(lineText) - 1) {
        lineText[lineLength++] = digits[--count];
    }
}

#ifdef TOVREL_TIMING
// A debug build's figures: each trackdisk request since the last console
// line, as [command +idle took], in vertical blanks: idle since the request
// before it ended, took from SendIO to WaitIO's return (for a read-ahead or
// a write-behind: +0, and took until it was waited for). Then the tick the
// line ends at, @N.
struct TimedRequest {
    uint16_t command, idle, took;
};
constexpr uint32_t TIMED_REQUESTS_MAX = 12;
TimedRequest timedRequests[TIMED_REQUESTS_MAX];
uint32_t timedCount;
uint16_t lastRequestEnd;

void timed_requests()
{
    for (uint32_t i = 0; i < timedCount; ++i) {
        text(" [");
        number(timedRequests[i].command);
        text(" +");
        number(timedRequests[i].idle);
        text(" ");
        number(timedRequests[i].took);
        text("]");
    }
    timedCount = 0;
}
#endif

void end_line()
{
#ifdef TOVREL_TIMING
    timed_requests();
    text(" @");
    number(line_ticks());
#endif
    lineText[lineLength++] = '\n';
    if (console != 0) {
        dos_write(dosBase, console, lineText, static_cast<int32_t>(lineLength));
    }
    lineLength = 0;
}

void say(const char* s)
{
    text(s);
    end_line();
}

// --- message ports and requests (CreatePort and CreateExtIO are amiga.lib's, not the ROM's) ---
bool port_init(MsgPort& port)
{
    int8_t signal = exec_alloc_signal(-1);
    if (signal < 0) {
        return false;
    }
    port.node.type = NT_MSGPORT;
    port.flags = PA_SIGNAL;
    port.sigBit = static_cast<uint8_t>(signal);
    port.sigTask = exec_find_task(nullptr);
    port.msgList.head = reinterpret_cast<Node*>(&port.msgList.tail);
    port.msgList.tail = nullptr;
    port.msgList.tailPred = reinterpret_cast<Node*>(&port.msgList.head);
    return true;
}

void port_free(MsgPort& port)
{
    if (port.sigTask != nullptr) {
        exec_free_signal(port.sigBit);
        port.sigTask = nullptr;
    }
}

void request_init(IOStdReq& request, MsgPort& port, uint16_t length)
{
    request.message.node.type = NT_MESSAGE;
    request.message.replyPort = &port;
    request.message.length = length;
}

// --- the serial line: Paula, driven by two interrupt handlers of our own ---
// AROS's ROM has no serial.device, and a Kickstart's would be one more layer
// between the line and the buffer, so the server takes the port's hardware
// (through misc.resource, as serial.device does) and serves it itself:
// - receive buffer full (RBF, level 5): SERDATR is read once, then the
//   request is cleared, and the byte goes into receiveBuffer; the main
//   program is signalled once the bytes it waits for are all there. The
//   handler sits on the 68000's level-5 autovector itself (start.S), ahead
//   of exec: AROS's dispatch took longer than a byte lasts at 38400 bit/s,
//   and a byte not read before the next one comes is lost (Paula holds one).
//   Its wake-up goes by a TBE request that it raises, whose handler exec
//   dispatches, so that exec switches to the main program on its way out.
//   Where the vector is not at 0x74 (a 68010 or later with VBR moved), exec
//   dispatches RBF to the same code through its vector;
// - sending is polled: while a block goes out, the RBF interrupt is off and
//   the main program reads SERDATR once per pass, keeps a received byte
//   (RBF) as the handler would, and writes the next byte to SERDAT when the
//   buffer is empty (SERDATR's TBE). The TBE interrupt is off but for the
//   wake-up above: a handler per byte costs about 1,700 cycles under AROS,
//   and INTREQ's TBE bit is not the server's alone there: now and then
//   cleared by the system, it left a sender that waited for it (in a
//   handler or a poll) stuck;
// - vertical blank (a server in the level-3 chain): counts ticks, and wakes
//   the main program when a byte it waits for is later than the time limit.
// Each index has one writer: the RBF handler moves receiveWrite and the main
// program receiveRead. SERDATR is read by one of them at a time, and every
// read keeps the byte it carries: the emulator takes any read as the byte's
// collection.
// RBF is cleared after the read: FS-UAE raises it again at once while its
// byte is unread, so a clear before the read takes one byte twice.
constexpr uint16_t RECEIVE_BUFFER_SIZE = 8192;   // a power of two; a block is 5632
constexpr uint16_t RECEIVE_MASK = RECEIVE_BUFFER_SIZE - 1;
constexpr uint32_t DEFAULT_LIMIT_SECONDS = 2;   // the longest gap between two bytes of a block
constexpr uint32_t LIMIT_SECONDS_MAX = 600;
uint32_t limitSeconds;   // set from the command line

uint8_t receiveBuffer[RECEIVE_BUFFER_SIZE];
volatile uint16_t receiveWrite, receiveRead;
volatile uint16_t overrunCount, droppedCount;   // reported after the exchange
volatile bool receiveWaiting;                     // the main program waits for bytes
volatile uint16_t receiveWanted;                  // ... this many, counted from receiveRead
volatile bool receiveLimited;                     // ... and gives up after byteLimitTicks
volatile bool receiveLimitFromByte;               // ... from the next byte on
volatile uint16_t tickCount;                      // vertical blanks
volatile uint16_t receiveStamp;                   // tickCount when the last byte came
uint16_t byteLimitTicks;
// What SERDATR must show before the next byte goes into SERDAT. Below
// SHIFT_WAIT_BELOW that is an idle line, not only an empty buffer: FS-UAE
// (3.1.66, cycle-exact) schedules an event a byte's time long for each
// SERDAT write, and writes that came faster, the next byte written while
// one still shifted out, piled them up at 38400 bit/s and below until its
// table overflowed ("out of event2's!" in its log). Interrupts were then
// lost: an RBF request stood in INTREQ, enabled, and was never taken, and
// the server fell silent. The gap left between bytes, a pass of the loop,
// is under 2% of a byte's time there.
constexpr uint32_t SHIFT_WAIT_BELOW = 57600;
uint16_t sendReady = SERDATR_TBE;

void* serverTask;
int8_t receiveSignal = -1;
volatile bool wakePending;   // the level-5 handler asks the TBE handler to signal
void* miscBase;
bool ownSerialPort, ownSerialBits, vectorsSet, tickServerAdded, autovectorSet;
Interrupt rbfInterrupt, tbeInterrupt, tickInterrupt;
Interrupt* savedRbf;
Interrupt* savedTbe;
uint16_t reportedOverruns, reportedDrops;
uint16_t exchangeOverruns, exchangeDrops;   // the counts when the exchange began

const char SERVER_NAME[] = "TovrelServer";

} // namespace

// Entered through tovrel_rbf_entry, tovrel_tbe_entry and tovrel_vbl_entry
// (start.S), from exec's interrupt dispatch, and tovrel_level5_entry from
// the CPU's; D0, D1, A0, A1, A5 and A6 are free there, the rest is
// preserved by the calling convention.
extern "C" void* tovrel_exec_level5;   // exec's level-5 handler, which tovrel_level5_entry passes on to
void* tovrel_exec_level5;

namespace {

// A received word into the ring, from an RBF handler or the sender's poll.
// True when the main program waits for no more bytes than it now has: the
// caller wakes it.
bool keep_received(uint16_t word)
{
    if ((word & SERDATR_OVRUN) != 0) {
        overrunCount = overrunCount + 1;
    }
    uint16_t write = receiveWrite;
    uint16_t next = (write + 1) & RECEIVE_MASK;
    uint16_t read = receiveRead;
    if (next == read) {
        droppedCount = droppedCount + 1;
    } else {
        receiveBuffer[write] = static_cast<uint8_t>(word);
        receiveWrite = next;
    }
    receiveStamp = tickCount;
    if (receiveLimitFromByte) {
        receiveLimited = true;
    }
    if (receiveWaiting && static_cast<uint16_t>((next - read) & RECEIVE_MASK) >= receiveWanted) {
        receiveWaiting = false;
        return true;
    }
    return false;
}

} // namespace

// Through exec's RBF vector.
extern "C" void rbf_service()
{
    uint16_t word = custom_register(SERDATR);   // the one read of this byte
    custom_register(INTREQ) = INTF_RBF;
    if (keep_received(word)) {
        exec_signal(serverTask, 1u << receiveSignal);
    }
}

// Straight from the CPU, outside exec: no exec call here. A wake-up is
// left to the TBE handler, raised by setting its request.
extern "C" void rbf_fast_service()
{
    uint16_t word = custom_register(SERDATR);
    custom_register(INTREQ) = INTF_RBF;
    if (keep_received(word)) {
        wakePending = true;
        custom_register(INTREQ) = INTF_SETCLR | INTF_TBE;
        custom_register(INTENA) = INTF_SETCLR | INTF_TBE;
    }
}

// Signals the wake-up the level-5 handler asked for, and switches TBE off
// again; the request itself is left for the polling sender.
extern "C" void tbe_service()
{
    custom_register(INTENA) = INTF_TBE;
    if (wakePending) {
        wakePending = false;
        exec_signal(serverTask, 1u << receiveSignal);
    }
}

// The tick, the time limit, and the level-5 handler's wake-up should its
// TBE request have been cleared by another before it was taken.
extern "C" void vbl_service()
{
    uint16_t now = tickCount + 1;
    tickCount = now;
    if (wakePending) {
        wakePending = false;
        exec_signal(serverTask, 1u << receiveSignal);
    }
    if (receiveWaiting && receiveLimited && static_cast<uint16_t>(now - receiveStamp) >= byteLimitTicks) {
        receiveWaiting = false;
        exec_signal(serverTask, 1u << receiveSignal);
    }
}

extern "C" void tovrel_rbf_entry();
extern "C" void tovrel_tbe_entry();
extern "C" void tovrel_vbl_entry();
extern "C" void tovrel_level5_entry();

namespace {

// Why a read ended.
enum class Got { ALL, BREAK, SILENCE, LOST };

// When the time limit holds for a read.
enum class Limit {
    AFTER_FIRST,   // the first byte may take any time (the PC may be slow between blocks), then the limit
    ALWAYS,        // from the byte before it, as a parameter from its opcode
    NEVER,         // an opcode, an ACK
};

// Bytes lost on the way in since the exchange began: an overrun of Paula's
// one-byte buffer, or a full ring.
bool line_lost_bytes()
{
    return overrunCount != exchangeOverruns || droppedCount != exchangeDrops;
}

// From the first byte of a block until the server waits for a command or
// an ACK, the CPU is held (Forbid): under AROS some other task, every
// sixth frame, held interrupts off for longer than a byte lasts at 19200
// bit/s (it also preempted the server between two reads of a frame), and a
// byte not read in time is lost.
// Held, only interrupts run, and the server's own Wait()s inside (a DOS or
// disk request) still let the others in. At HOLD_ABOVE and below a byte
// outlasted those pauses, and nothing is held.
constexpr uint32_t HOLD_ABOVE = 9600;
// Longer than a block lasts at 19200; a line that never stops (noise)
// still lets the others, and a Ctrl-C, in between.
constexpr uint32_t HOLD_SECONDS_MAX = 5;
bool holdWaits;
bool cpuHeld;
uint16_t holdTicksMax;

void hold_cpu()
{
    if (!cpuHeld) {
        exec_forbid();
        cpuHeld = true;
    }
}

void release_cpu()
{
    if (cpuHeld) {
        cpuHeld = false;
        exec_permit();
    }
}

// How a held wait ended.
enum class Held { ENDED, IDLE, BREAK };

// Waits, the CPU held, until the handlers end the wait: the RBF handler
// with the last byte wanted, the vertical blank at the time limit. A wait
// for a first byte that may take any time (`mayIdle`, the ring empty at
// `read`) gives the CPU back after the limit, any wait after
// HOLD_SECONDS_MAX (IDLE). Ctrl-C, which the console's task can only bring
// in between, gives BREAK.
Held hold_for_bytes(bool mayIdle, uint16_t read)
{
    hold_cpu();
    uint16_t start = tickCount;
    uint16_t seen = start;
    Held held = Held::ENDED;
    while (receiveWaiting && held == Held::ENDED) {
        if (tickCount != seen) {
            seen = tickCount;
            if ((exec_set_signal(0, 0) & SIGBREAKF_CTRL_C) != 0) {
                held = Held::BREAK;
            } else if ((mayIdle && receiveWrite == read && static_cast<uint16_t>(seen - start) >= byteLimitTicks) ||
                       static_cast<uint16_t>(seen - start) >= holdTicksMax) {
                held = Held::IDLE;
            }
        }
    }
    if (held != Held::ENDED) {
        release_cpu();
    }
    exec_set_signal(0, 1u << receiveSignal);   // the wake-up, not needed here
    return held;
}

// Reads exactly `count` bytes, or fewer when the line is silent for longer
// than the limit, a byte was lost, or Ctrl-C came. `*received` gets the
// number of bytes stored.
Got serial_read(void* buffer, uint32_t count, Limit limit, uint32_t* received = nullptr)
{
    auto* to = static_cast<uint8_t*>(buffer);
    uint32_t receiveMask = 1u << receiveSignal;
    uint32_t got = 0;
    Got result = Got::ALL;
    while (got < count) {
        uint16_t read = receiveRead;
        uint16_t write = receiveWrite;
        if (read != write) {
            while (read != write && got < count) {
                to[got++] = receiveBuffer[read];
                read = (read + 1) & RECEIVE_MASK;
            }
            receiveRead = read;
            continue;
        }
        if (line_lost_bytes()) {
            result = Got::LOST;
            break;
        }
        bool limited = limit == Limit::ALWAYS || (limit == Limit::AFTER_FIRST && got != 0);
        if (limited && static_cast<uint16_t>(tickCount - receiveStamp) >= byteLimitTicks) {
            result = Got::SILENCE;
            break;
        }
        uint32_t wanted = count - got;
        receiveWanted = static_cast<uint16_t>(wanted < RECEIVE_MASK ? wanted : RECEIVE_MASK);
        receiveLimited = limited;
        receiveLimitFromByte = limit == Limit::AFTER_FIRST;
        receiveWaiting = true;
        if (receiveWrite != read) {   // it came between the look and the flag
            receiveWaiting = false;
            continue;
        }
        Held held = Held::IDLE;
        if (limit != Limit::NEVER && holdWaits) {
            held = hold_for_bytes(!limited, read);
        }
        if (held == Held::IDLE) {
            release_cpu();
            if (holdWaits && limit != Limit::NEVER) {
                receiveWanted = 1;   // the first byte wakes, and what follows is held for
                if (receiveWrite != read) {
                    receiveWaiting = false;
                    continue;
                }
            }
            held = (exec_wait(receiveMask | SIGBREAKF_CTRL_C) & SIGBREAKF_CTRL_C) != 0 ? Held::BREAK : Held::ENDED;
        }
        if (held == Held::BREAK) {
            receiveWaiting = false;
            breakRequested = true;
            result = Got::BREAK;
            break;
        }
    }
    receiveWaiting = false;
    receiveLimitFromByte = false;
    if (result == Got::ALL && line_lost_bytes()) {
        result = Got::LOST;
    }
    if (received != nullptr) {
        *received = got;
    }
    return result;
}

// One byte, 0 to 255, or -1 when none came.
int32_t serial_byte(Limit limit)
{
    uint8_t byte;
    return serial_read(&byte, 1, limit) == Got::ALL ? byte : -1;
}

// Sends the bytes and returns when the last is in Paula's buffer. Paula
// sends at the line rate whatever the far side does, so this ends, on
// Ctrl-C, or, should the transmitter never empty (an emulator's port gone
// astray), after the time limit, said on the console.
bool serial_send(const void* data, uint32_t count)
{
    if (count == 0) {
        return true;
    }
    const auto* from = static_cast<const uint8_t*>(data);
    bool stopped = false;
    bool stuck = false;
    custom_register(INTENA) = INTF_RBF;
    for (uint32_t i = 0; i < count && !stopped; ++i) {
        uint16_t waitStart = tickCount;
        for (;;) {
            uint16_t word = custom_register(SERDATR);
            if ((word & SERDATR_RBF) != 0) {
                custom_register(INTREQ) = INTF_RBF;
                keep_received(word);
            }
            if ((word & sendReady) == sendReady) {
                break;
            }
            if ((exec_set_signal(0, 0) & SIGBREAKF_CTRL_C) != 0) {
                breakRequested = true;
                stopped = true;
                break;
            }
            if (static_cast<uint16_t>(tickCount - waitStart) >= byteLimitTicks) {
                stopped = stuck = true;
                break;
            }
        }
        if (!stopped) {
            custom_register(SERDAT) = SERDAT_STOP_BIT | from[i];
        }
    }
    custom_register(INTENA) = INTF_SETCLR | INTF_RBF;
    if (stuck) {
        text("Serial port: the transmitter stayed full for ");
        number(limitSeconds);
        text(" s; the exchange ends");
        end_line();
    }
    return !stopped;
}

// Bytes lost on the way in since the last report: one console line.
void report_line_losses()
{
    uint16_t overruns = overrunCount, drops = droppedCount;
    if (overruns != reportedOverruns || drops != reportedDrops) {
        text("Serial line: ");
        number(static_cast<uint16_t>(overruns - reportedOverruns));
        text(" overruns, ");
        number(static_cast<uint16_t>(drops - reportedDrops));
        text(" bytes dropped by a full buffer");
        end_line();
        reportedOverruns = overruns;
        reportedDrops = drops;
    }
}

// After a byte that is not an ACK, or bytes lost, what follows is no
// opcode to trust: the rest of a block, or a new session's first command
// sent while the last bytes of the old one were still on their way. All of
// it is dropped until the line has been quiet for the time limit; the
// client's command then goes unanswered, and its next one is served.
void drain_line()
{
    uint32_t dropped = 0;
    while (serial_byte(Limit::ALWAYS) >= 0 || (line_lost_bytes() && !breakRequested)) {
        exchangeOverruns = overrunCount;
        exchangeDrops = droppedCount;
        ++dropped;
    }
    text("Dropped ");
    number(dropped);
    text(" more bytes until the line was quiet");
    end_line();
}

constexpr uint32_t NO_TRACK = 0xFFFF;

// Reads a block whole. When it does not come whole, says so on the console:
// "<what> [track]: <why> after <received> of <count> bytes; nothing written".
bool read_block(void* buffer, uint32_t count, const char* what, uint32_t track = NO_TRACK)
{
    uint32_t received = 0;
    Got got = serial_read(buffer, count, Limit::AFTER_FIRST, &received);
    if (got == Got::ALL || got == Got::BREAK) {
        return got == Got::ALL;
    }
    text(what);
    if (track != NO_TRACK) {
        text(" ");
        number(track);
    }
    if (got == Got::SILENCE) {
        text(": no byte for ");
        number(limitSeconds);
        text(" s");
    } else {
        text(": bytes lost on the line");
    }
    text(" after ");
    number(received);
    text(" of ");
    number(count);
    text(" bytes; nothing written");
    end_line();
    if (got == Got::LOST) {
        drain_line();
    }
    return false;
}

bool send_ack()
{
    static const uint8_t ack = ACK;
    return serial_send(&ack, 1);
}

// The client's ACK after a block it received. Only a 0 is one: any other
// byte ends the exchange.
bool take_ack()
{
    int32_t byte = serial_byte(Limit::NEVER);
    if (byte < 0) {
        if (line_lost_bytes()) {
            say("Bytes lost on the line where an ACK was due");
            drain_line();
        }
        return false;
    }
    if (byte != ACK) {
        text("Expected ACK, got ");
        number(static_cast<uint32_t>(byte));
        end_line();
        drain_line();
        return false;
    }
    return true;
}

// --- a drive's file system, kept off the disk while tracks are written raw ---
MsgPort packetPort;
StandardPacket packet;
constexpr int8_t NO_UNIT = -1;
int8_t inhibitedUnit = NO_UNIT;
char driveName[] = "DF0:";
constexpr uint32_t DRIVE_NAME_DIGIT = 2;

// ACTION_INHIBIT to DFn:'s handler; on release it reads the disk afresh.
// False when there is no handler to ask.
bool send_inhibit(uint8_t unit, bool on)
{
    driveName[DRIVE_NAME_DIGIT] = static_cast<char>('0' + unit);
    MsgPort* handler = dos_device_proc(dosBase, driveName);
    if (handler == nullptr || packetPort.sigTask == nullptr) {
        return false;
    }
    packet.message.node.name = reinterpret_cast<const char*>(&packet.packet);
    packet.message.replyPort = &packetPort;
    packet.message.length = sizeof(packet);
    packet.packet.link = &packet.message;
    packet.packet.port = &packetPort;
    packet.packet.type = ACTION_INHIBIT;
    packet.packet.arguments[0] = on ? DOSTRUE : 0;
#ifdef TOVREL_TIMING
    uint16_t sent = tickCount;
#endif
    exec_put_msg(handler, &packet.message);
    exec_wait_port(&packetPort);
    exec_get_msg(&packetPort);
    text(driveName);
    text(on ? " file system inhibited for raw writes" : " file system released");
#ifdef TOVREL_TIMING
    text(" (");
    number(static_cast<uint16_t>(tickCount - sent));
    text(" ticks)");
#endif
    end_line();
    return true;
}

void release_drive()
{
    if (inhibitedUnit != NO_UNIT) {
        send_inhibit(static_cast<uint8_t>(inhibitedUnit), false);
        inhibitedUnit = NO_UNIT;
    }
}

void inhibit_unit(uint8_t unit)
{
    if (inhibitedUnit == unit) {
        return;
    }
    release_drive();
    if (send_inhibit(unit, true)) {
        inhibitedUnit = static_cast<int8_t>(unit);
    }
}

} // namespace

// --- the disk ---
// SendIO and WaitIO, not DoIO: under AROS, trackdisk now and then never
// completed a TD_PROTSTATUS sent by DoIO (IOF_QUICK) after the file system
// had used the drive; sent without it, every one came back. The FS-UAE
// tests' rare stalls of the server at a track's read or write looked the
// same, so every request goes this way.
int8_t trackdisk_io(IOStdReq& request, uint16_t command, void* data, uint32_t offset, uint32_t length)
{
    request.command = command;
    request.data = data;
    request.offset = offset;
    request.length = length;
    request.flags = 0;
#ifdef TOVREL_TIMING
    uint16_t sent = tickCount;
#endif
    exec_send_io(&request);
    exec_wait_io(&request);
#ifdef TOVREL_TIMING
    uint16_t done = tickCount;
    if (timedCount < TIMED_REQUESTS_MAX) {
        timedRequests[timedCount++] = {command, static_cast<uint16_t>(sent - lastRequestEnd),
                                       static_cast<uint16_t>(done - sent)};
    }
    lastRequestEnd = done;
#endif
    return request.error;
}

namespace {
int8_t disk_io(uint16_t command, uint32_t offset, uint32_t length, IOStdReq& request = diskRequest)
{
    return trackdisk_io(request, command, trackBuffer, offset, length);
}

void clear_track_buffer()
{
    for (uint32_t i = 0; i < TRACK_SIZE; ++i) {
        trackBuffer[i] = 0;
    }
}

// --- the disk beside the line: a second chip buffer ---
// While track t goes out, t+1 is read into spareBuffer (read-ahead), and
// used when t+1 is asked for next. While a track comes in, the one received
// before it is written from spareBuffer (write-behind: CMD_WRITE and
// CMD_UPDATE sent together, trackdisk runs them in order). Never both: every
// exchange but a read waits for the read-ahead, every exchange but a write
// for the write-behind (settle_disk). The requests are copies of the drive's
// own with a reply port of their own, so that no wait takes another's reply.
constexpr int16_t NO_TRACK_HERE = -1;
uint8_t* spareBuffer;   // TRACK_SIZE bytes of chip memory; without it nothing overlaps
MsgPort sparePort;
IOStdReq aheadRequest;                  // CMD_READ of the track ahead
IOStdReq behindWrite, behindUpdate;     // CMD_WRITE and CMD_UPDATE of the track behind
const IOStdReq* aheadDrive;             // the drive read ahead
int16_t aheadTrack = NO_TRACK_HERE;     // in flight or done, not yet taken
int16_t behindTrack = NO_TRACK_HERE;    // in flight, its result not yet taken
#ifdef TOVREL_TIMING
uint16_t spareSent;
#endif

void spare_send(IOStdReq& request, const IOStdReq& drive, uint16_t command, uint32_t offset, uint32_t length)
{
    request = drive;   // its device and unit
    request.message.node.type = NT_MESSAGE;
    request.message.replyPort = &sparePort;
    request.command = command;
    request.data = spareBuffer;
    request.offset = offset;
    request.length = length;
    request.flags = 0;
    exec_send_io(&request);
}

int8_t spare_wait(IOStdReq& request)
{
    exec_wait_io(&request);
#ifdef TOVREL_TIMING
    uint16_t done = tickCount;
    if (timedCount < TIMED_REQUESTS_MAX) {
        timedRequests[timedCount++] = {request.command, 0, static_cast<uint16_t>(done - spareSent)};
    }
#endif
    return request.error;
}

// Both buffers are AllocMem's, longword-aligned.
void copy_track(uint8_t* to, const uint8_t* from)
{
    auto* toWords = reinterpret_cast<uint32_t*>(to);
    const auto* fromWords = reinterpret_cast<const uint32_t*>(from);
    for (uint32_t i = 0; i < TRACK_SIZE / sizeof(uint32_t); ++i) {
        toWords[i] = fromWords[i];
    }
}

bool overlapping()
{
    return spareBuffer != nullptr && sparePort.sigTask != nullptr;
}

void start_read_ahead(const IOStdReq& drive, uint8_t track)
{
    if (!overlapping() || track > TRACK_LAST || aheadTrack != NO_TRACK_HERE || behindTrack != NO_TRACK_HERE) {
        return;
    }
#ifdef TOVREL_TIMING
    spareSent = tickCount;
#endif
    spare_send(aheadRequest, drive, CMD_READ, track * TRACK_SIZE, TRACK_SIZE);
    aheadDrive = &drive;
    aheadTrack = track;
}

// Waits for a read-ahead and forgets it.
void drop_read_ahead()
{
    if (aheadTrack != NO_TRACK_HERE) {
        spare_wait(aheadRequest);
        aheadTrack = NO_TRACK_HERE;
    }
}

// The track into `buffer` with one CMD_READ, or from the read-ahead when
// that read this track of this drive; trackdisk's io_Error.
int8_t read_whole_track(IOStdReq& drive, uint8_t track, uint8_t* buffer)
{
    if (aheadTrack != track || aheadDrive != &drive) {
        drop_read_ahead();
        return trackdisk_io(drive, CMD_READ, buffer, track * TRACK_SIZE, TRACK_SIZE);
    }
    int8_t error = spare_wait(aheadRequest);
    aheadTrack = NO_TRACK_HERE;
    copy_track(buffer, spareBuffer);
    return error;
}

// The write-behind's result, once it is done: its console line, and
// trackdisk's io_Error (0 when none was in flight).
int8_t finish_write_behind()
{
    if (behindTrack == NO_TRACK_HERE) {
        return 0;
    }
    int8_t error = spare_wait(behindWrite);
    int8_t updateError = spare_wait(behindUpdate);
    if (error == 0) {
        error = updateError;
    }
    text("Wrote track ");
    number(static_cast<uint32_t>(behindTrack));
    if (error != 0) {
        text(": trackdisk error ");
        number(static_cast<uint8_t>(error));
        text(" after its ACK, track not written");
    }
    end_line();
    behindTrack = NO_TRACK_HERE;
    return error;
}

// The track in trackBuffer written behind, from spareBuffer.
void start_write_behind(uint8_t track)
{
    copy_track(spareBuffer, trackBuffer);
#ifdef TOVREL_TIMING
    spareSent = tickCount;
#endif
    spare_send(behindWrite, diskRequest, CMD_WRITE, track * TRACK_SIZE, TRACK_SIZE);
    spare_send(behindUpdate, diskRequest, CMD_UPDATE, 0, 0);
    behindTrack = track;
}

// A write-behind that failed and that no client has been told of yet.
bool writeBehindFailed;

// Before each exchange: a read-ahead lasts only into a track read, a
// write-behind only into a track write.
void settle_disk(int32_t opcode)
{
    if (opcode != OP_READ_TRACK && opcode != OP_X_READ_TRACK) {
        drop_read_ahead();
    }
    if (opcode != OP_WRITE_TRACK && finish_write_behind() != 0) {
        writeBehindFailed = true;   // OP_END_WRITE tells the client
    }
    if (opcode != OP_WRITE_TRACK && opcode != OP_END_WRITE && writeBehindFailed) {
        say("A track written after its ACK failed; no client has been told (it ended without OP_END_WRITE)");
        writeBehindFailed = false;
    }
}

// --- the exchanges; each returns false when it ended out of step ---
bool read_track(uint8_t track)
{
    int8_t error = read_whole_track(diskRequest, track, trackBuffer);
    if (error != 0) {
        clear_track_buffer();
    }
    start_read_ahead(diskRequest, static_cast<uint8_t>(track + 1));
    if (!send_ack() || !serial_send(trackBuffer, TRACK_SIZE)) {
        return false;
    }
    bool acknowledged = take_ack();
    text("Read track ");
    number(track);
    if (error != 0) {
        text(": trackdisk error ");
        number(static_cast<uint8_t>(error));
        text(", sent zeros");
    }
    end_line();
    return acknowledged;
}

// The client is told of a write that failed after its ACK by the ACK it
// does not get: for the next track, or for OP_END_WRITE. Its command then
// fails by its time limit, as the seed protocol has no word for the error.
bool refuse_after_failed_write(const char* what)
{
    writeBehindFailed = false;
    text("No ACK for ");
    text(what);
    text(": a track before it was not written");
    end_line();
    return false;
}

// Nothing reaches the disk but a block received whole. The block is
// acknowledged once it is whole and written while the next one comes.
bool write_track(uint8_t track)
{
    if (!send_ack()) {
        return false;
    }
    if (!read_block(trackBuffer, TRACK_SIZE, "Track", track)) {
        return false;
    }
    inhibit_unit(0);
    if (finish_write_behind() != 0) {
        text("Track ");
        number(track);
        say(" is not written");
        return refuse_after_failed_write("this track");
    }
    if (overlapping()) {
        start_write_behind(track);
        return send_ack();
    }
    int8_t error = disk_io(CMD_WRITE, track * TRACK_SIZE, TRACK_SIZE);
    if (error == 0) {
        error = disk_io(CMD_UPDATE, 0, 0);
    }
    text("Wrote track ");
    number(track);
    if (error != 0) {
        text(": trackdisk error ");
        number(static_cast<uint8_t>(error));
        text(", track not written");
    }
    end_line();
    return send_ack();
}

// On the drive chosen last (DF0: but in an extended session).
bool end_write(uint8_t parameter)
{
    bool failed = writeBehindFailed;   // the write-behind is done (settle_disk)
    int8_t error = disk_io(CMD_UPDATE, 0, 0, x_drive());
    release_drive();
    if (failed) {
        return refuse_after_failed_write("the end of writing");
    }
    text("End of writing (");
    number(parameter);
    text(")");
    if (error != 0) {
        text(": trackdisk error ");
        number(static_cast<uint8_t>(error));
    }
    end_line();
    return send_ack();
}

bool motor(uint8_t on)
{
    disk_io(TD_MOTOR, 0, on != 0 ? 1 : 0, x_drive());
    say(on != 0 ? "Motor on" : "Motor off");
    return send_ack();
}

bool get_rom()
{
    if (!send_ack()) {
        return false;
    }
    for (uint32_t part = 0; part < ROM_PART_COUNT; ++part) {
        const auto* address = reinterpret_cast<const uint8_t*>(ROM_BASE + part * ROM_PART_SIZE);
        if (!serial_send(address, ROM_PART_SIZE) || !take_ack()) {
            text("ROM stopped after part ");
            number(part);
            end_line();
            return false;
        }
    }
    say("Sent the ROM from 0xF80000, 128 parts of 4096 bytes");
    return true;
}

// The remote name as a string: `length` bytes at exchangeBytes + offset, terminated.
const char* name_at(uint32_t offset, uint32_t length)
{
    exchangeBytes[offset + length] = '\0';
    return reinterpret_cast<const char*>(exchangeBytes + offset);
}

uint32_t block_size(uint32_t remaining)
{
    return remaining < TRACK_SIZE ? remaining : TRACK_SIZE;
}

// OP_PUT_FILE: the client sends the file; it is stored under its name. A
// file that cannot be written still has all its blocks taken and
// acknowledged, so the client stays in step. A transfer that stops midway
// deletes what it wrote: no file is left that looks whole and is not.
bool put_file(uint8_t nameLength)
{
    if (!send_ack() || !read_block(exchangeBytes, FILE_SIZE_BYTES + nameLength, "File header")) {
        return false;
    }
    uint32_t size = static_cast<uint32_t>(exchangeBytes[0]) << 24 | static_cast<uint32_t>(exchangeBytes[1]) << 16 |
                    static_cast<uint32_t>(exchangeBytes[2]) << 8 | exchangeBytes[3];
    const char* name = name_at(FILE_SIZE_BYTES, nameLength);
    int32_t file = dos_open(dosBase, name, MODE_NEWFILE);
    bool writeFailed = file == 0;
    bool inStep = send_ack();
    for (uint32_t remaining = size; remaining != 0 && inStep;) {
        uint32_t count = block_size(remaining);
        inStep = read_block(trackBuffer, count, "File block");
        if (inStep) {
            if (!writeFailed && dos_write(dosBase, file, trackBuffer, static_cast<int32_t>(count)) !=
                                    static_cast<int32_t>(count)) {
                writeFailed = true;
            }
            remaining -= count;
            inStep = send_ack();
        }
    }
    if (file != 0) {
        dos_close(dosBase, file);
        if (!inStep) {
            dos_delete_file(dosBase, name);
        }
    }
    text("Received ");
    text(name);
    text(", ");
    number(size);
    text(" bytes");
    if (file == 0) {
        text(": cannot create the file, the bytes were dropped");
    } else if (!inStep) {
        text(": stopped, the part written is deleted");
    } else if (writeFailed) {
        text(": write error, the file is incomplete");
    }
    end_line();
    return inStep;
}

// The first byte of the name a client asks for to learn whether the server
// offers a link beyond the seed protocol.
constexpr char LINK_QUESTION_MARK = '\x01';

// OP_GET_FILE: the file goes to the client. One that cannot be opened is
// announced with size 0, which ends the exchange cleanly.

bool get_file(uint8_t nameLength)
{
    if (!send_ack() || !read_block(exchangeBytes, nameLength, "File name")) {
        return false;
    }
    // The name moves past the size bytes, where put_file keeps it too.
    for (uint32_t i = nameLength; i > 0; --i) {
        exchangeBytes[FILE_SIZE_BYTES + i - 1] = exchangeBytes[i - 1];
    }
    const char* name = name_at(FILE_SIZE_BYTES, nameLength);
    // A client's question for a link beyond the seed protocol: no file is
    // named so. Its own name is answered with the capability record, any
    // other of the kind with size 0.
    if (x_is_question(name, nameLength)) {
        return x_answer_question();
    }
    const bool question = name[0] == LINK_QUESTION_MARK;
    int32_t file = question ? 0 : dos_open(dosBase, name, MODE_OLDFILE);
    uint32_t size = 0;
    if (file != 0) {
        dos_seek(dosBase, file, 0, OFFSET_END);
        int32_t end = dos_seek(dosBase, file, 0, OFFSET_BEGINNING);   // gives the old position: the end
        size = end > 0 ? static_cast<uint32_t>(end) : 0;
    }
    uint8_t answer[1 + FILE_SIZE_BYTES] = {ACK, static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                                           static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    bool inStep = serial_send(answer, sizeof(answer)) && take_ack();
    bool readFailed = false;
    for (uint32_t remaining = size; remaining != 0 && inStep;) {
        uint32_t count = block_size(remaining);
        int32_t got = readFailed ? 0 : dos_read(dosBase, file, trackBuffer, static_cast<int32_t>(count));
        if (got != static_cast<int32_t>(count)) {
            readFailed = true;   // the announced size still goes out: zeros for what was not read
            for (uint32_t i = got > 0 ? static_cast<uint32_t>(got) : 0; i < count; ++i) {
                trackBuffer[i] = 0;
            }
        }
        inStep = serial_send(trackBuffer, count) && take_ack();
        remaining -= count;
    }
    if (file != 0) {
        dos_close(dosBase, file);
    }
    if (question) {
        text("Asked for the extended link: not offered, size 0 sent");
        if (!inStep) {
            text(" (stopped)");
        }
        end_line();
        return inStep;
    }
    text("Sent ");
    text(name);
    text(", ");
    number(size);
    text(" bytes");
    if (file == 0) {
        text(": cannot open the file, sent size 0");
    } else if (readFailed) {
        text(": read error, zeros sent in its place");
    }
    if (!inStep) {
        text(" (stopped)");
    }
    end_line();
    return inStep;
}

constexpr uint8_t NAME_LENGTH_MAX = 79;

// Whether an opcode's parameter is one the client sends; any other starts nothing.
bool parameter_fits(uint8_t opcode, uint8_t parameter)
{
    switch (opcode) {
    case OP_READ_TRACK:
    case OP_WRITE_TRACK: return parameter <= TRACK_LAST;
    case OP_MOTOR: return parameter <= 1;
    case OP_PUT_FILE:
    case OP_GET_FILE: return parameter >= 1 && parameter <= NAME_LENGTH_MAX;
    case OP_GET_ROM: return parameter == 0;
    case OP_QUIT:
    case OP_END_WRITE: return true;
    default: return x_parameter_fits(opcode, parameter);
    }
}

// Whether an opcode goes on with raw track writes: the file system stays off the disk.
bool keeps_inhibit(int32_t opcode)
{
    return opcode == OP_READ_TRACK || opcode == OP_WRITE_TRACK || opcode == OP_X_READ_TRACK ||
           opcode == OP_X_WRITE_TRACK;
}

// Serves exchanges until OP_QUIT or Ctrl-C. Returns true on OP_QUIT. An
// exchange that ends out of step is abandoned; the next opcode starts afresh.
bool serve()
{
    int32_t pendingOpcode = -1;   // read as the parameter of a lone 3 (ko)
    while (!breakRequested) {
        exchangeOverruns = overrunCount;   // a loss while idle spoils no exchange
        exchangeDrops = droppedCount;
        int32_t opcode = pendingOpcode >= 0 ? pendingOpcode : serial_byte(Limit::NEVER);
        pendingOpcode = -1;
        if (opcode < 0) {
            report_line_losses();
            continue;
        }
        exchangeOverruns = overrunCount;
        exchangeDrops = droppedCount;
        if (opcode == ACK) {
            say("Received ok (a single 0)");
            continue;
        }
        if (opcode > OP_GET_ROM && !x_opcode_known(opcode)) {
            text("Ignored byte ");
            number(static_cast<uint32_t>(opcode));
            end_line();
            continue;
        }
        int32_t parameter = serial_byte(Limit::ALWAYS);
        if (parameter < 0) {
            if (!breakRequested) {
                text("Opcode ");
                number(static_cast<uint32_t>(opcode));
                text(" without its parameter: ignored");
                end_line();
                report_line_losses();
            }
            continue;
        }
        auto p = static_cast<uint8_t>(parameter);
        if (opcode == OP_QUIT && p != 0) {
            // The client's `ko` is a 3 alone: the byte after it opens the next exchange.
            say("Received ko (a single 3)");
            pendingOpcode = p;
            continue;
        }
        if (!parameter_fits(static_cast<uint8_t>(opcode), p)) {
            text("Ignored opcode ");
            number(static_cast<uint32_t>(opcode));
            text(" with parameter ");
            number(p);
            end_line();
            continue;
        }
        settle_disk(opcode);
        if (!keeps_inhibit(opcode)) {
            release_drive();
        }
        bool inStep = true;
        switch (opcode) {
        case OP_READ_TRACK: inStep = read_track(p); break;
        case OP_MOTOR: inStep = motor(p); break;
        case OP_QUIT:
            send_ack();
            say("Quit");
            return true;
        case OP_WRITE_TRACK: inStep = write_track(p); break;
        case OP_PUT_FILE: inStep = put_file(p); break;
        case OP_END_WRITE: inStep = end_write(p); break;
        case OP_GET_FILE: inStep = get_file(p); break;
        case OP_GET_ROM: inStep = get_rom(); break;
        default: inStep = x_serve(static_cast<uint8_t>(opcode), p); break;
        }
        release_cpu();
        if (!inStep && !breakRequested) {
            say("Exchange abandoned, back in the command loop");
        }
        report_line_losses();
    }
    return false;
}

// The command line: [RATE [SECONDS]] (AmigaDOS hands over the rest of the
// line, ended by a line feed). False for anything else.
bool parse_arguments(const char* arguments, int32_t length, uint32_t* rateNumber, uint32_t* seconds)
{
    *rateNumber = DEFAULT_RATE_NUMBER;
    *seconds = DEFAULT_LIMIT_SECONDS;
    uint32_t count = 0;
    int32_t i = 0;
    for (;;) {
        while (i < length && (arguments[i] == ' ' || arguments[i] == '\t')) {
            ++i;
        }
        if (i >= length || arguments[i] == '\n' || arguments[i] == '\0') {
            break;
        }
        uint32_t value = 0;
        int32_t digits = 0;
        while (i < length && arguments[i] >= '0' && arguments[i] <= '9' && digits < 4) {
            value = value * 10 + static_cast<uint32_t>(arguments[i] - '0');
            ++i;
            ++digits;
        }
        bool ended = i >= length || arguments[i] == ' ' || arguments[i] == '\t' || arguments[i] == '\n' ||
                     arguments[i] == '\0';
        if (digits == 0 || !ended || count == 2) {
            return false;
        }
        if (count++ == 0) {
            *rateNumber = value;
        } else {
            *seconds = value;
        }
    }
    return *rateNumber < RATE_COUNT && *seconds >= 1 && *seconds <= LIMIT_SECONDS_MAX;
}

const char SERIAL_DEVICE_NAME[] = "serial.device";

// Takes MR_SERIALPORT and MR_SERIALBITS; null when both are ours, else the owner's name.
const char* claim_serial_hardware()
{
    const char* owner = misc_alloc_resource(miscBase, MR_SERIALPORT, SERVER_NAME);
    ownSerialPort = owner == nullptr;
    if (ownSerialPort) {
        owner = misc_alloc_resource(miscBase, MR_SERIALBITS, SERVER_NAME);
        ownSerialBits = owner == nullptr;
        if (!ownSerialBits) {
            misc_free_resource(miscBase, MR_SERIALPORT);
            ownSerialPort = false;
        }
    }
    return owner;
}

bool same_text(const char* a, const char* b)
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Kickstart 1.2 and 1.3 keep serial.device in memory after its last close,
// still holding the port's hardware. Unopened, it is asked to expunge itself
// (RemDevice), which gives the hardware back. Says what it did.
void release_serial_device()
{
    exec_forbid();
    auto* devices = reinterpret_cast<List*>(static_cast<uint8_t*>(exec_base()) + EXEC_DEVICE_LIST_OFFSET);
    Node* device = exec_find_name(devices, SERIAL_DEVICE_NAME);
    uint16_t openers = 0;
    if (device != nullptr) {
        openers = *reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(device) + LIBRARY_OPEN_COUNT_OFFSET);
        if (openers == 0) {
            exec_rem_device(device);
        }
    }
    exec_permit();
    if (device == nullptr) {
        say("serial.device holds the port but is not in the device list");
    } else if (openers == 0) {
        say("serial.device is open nowhere: asked it to expunge itself (RemDevice)");
    } else {
        text("serial.device is open ");
        number(openers);
        say(" times: close the programs that use it");
    }
}

void* volatile& level5_autovector()
{
    uint32_t address = LEVEL5_AUTOVECTOR;
    asm("" : "+d"(address));   // GCC's bounds check takes so small an address for a null pointer's
    return *reinterpret_cast<void* volatile*>(address);
}

// The RBF handler onto the CPU's level-5 vector, in front of whatever was
// there (exec's handler), which still gets every other level-5 interrupt.
// One longword write: no interrupt sees half of it.
void set_level5_autovector()
{
    tovrel_exec_level5 = level5_autovector();
    level5_autovector() = reinterpret_cast<void*>(tovrel_level5_entry);
    autovectorSet = true;
}

bool open_serial(uint32_t baud)
{
    serverTask = exec_find_task(nullptr);
    miscBase = exec_open_resource("misc.resource");
    if (miscBase != nullptr) {
        const char* owner = claim_serial_hardware();
        if (owner != nullptr && same_text(owner, SERIAL_DEVICE_NAME)) {
            release_serial_device();
            owner = claim_serial_hardware();
        }
        if (owner != nullptr) {
            text("The serial port is in use by ");
            text(owner);
            end_line();
            return false;
        }
    }
    receiveSignal = exec_alloc_signal(-1);
    if (receiveSignal < 0) {
        say("No free signal");
        return false;
    }
    auto* exec = static_cast<const uint8_t*>(exec_base());
    uint8_t frequency = exec[EXEC_VBLANK_FREQUENCY_OFFSET];
    byteLimitTicks = static_cast<uint16_t>(limitSeconds * (frequency != 0 ? frequency : 50));
    holdTicksMax = static_cast<uint16_t>(HOLD_SECONDS_MAX * (frequency != 0 ? frequency : 50));
    tickInterrupt.node.type = NT_INTERRUPT;
    tickInterrupt.node.name = SERVER_NAME;
    tickInterrupt.code = tovrel_vbl_entry;
    exec_add_int_server(INTB_VERTB, &tickInterrupt);
    tickServerAdded = true;

    rbfInterrupt.node.type = NT_INTERRUPT;
    rbfInterrupt.node.name = SERVER_NAME;
    rbfInterrupt.code = tovrel_rbf_entry;
    tbeInterrupt.node.type = NT_INTERRUPT;
    tbeInterrupt.node.name = SERVER_NAME;
    tbeInterrupt.code = tovrel_tbe_entry;

    custom_register(INTENA) = INTF_RBF | INTF_TBE;
    savedRbf = exec_set_int_vector(INTB_RBF, &rbfInterrupt);
    savedTbe = exec_set_int_vector(INTB_TBE, &tbeInterrupt);
    vectorsSet = true;
    uint32_t clock = frequency == 50 ? PAL_COLOUR_CLOCK : NTSC_COLOUR_CLOCK;
    custom_register(SERPER) = static_cast<uint16_t>((clock + baud / 2) / baud - 1);   // 8 data bits
    sendReady = baud < SHIFT_WAIT_BELOW ? SERDATR_TBE | SERDATR_TSRE : SERDATR_TBE;
    holdWaits = baud > HOLD_ABOVE;
    custom_register(INTREQ) = INTF_RBF | INTF_TBE;
    set_level5_autovector();
    custom_register(INTENA) = INTF_SETCLR | INTF_RBF;
    return true;
}

void close_serial()
{
    if (autovectorSet) {
        custom_register(INTENA) = INTF_RBF | INTF_TBE;
        if (level5_autovector() == reinterpret_cast<void*>(tovrel_level5_entry)) {
            level5_autovector() = tovrel_exec_level5;
        } else {
            say("Another program took the level-5 interrupt vector after this one: restart the AMIGA soon");
        }
        autovectorSet = false;
    }
    if (vectorsSet) {
        custom_register(INTENA) = INTF_RBF | INTF_TBE;
        custom_register(INTREQ) = INTF_RBF | INTF_TBE;
        exec_set_int_vector(INTB_RBF, savedRbf);
        exec_set_int_vector(INTB_TBE, savedTbe);
        vectorsSet = false;
    }
    if (tickServerAdded) {
        exec_rem_int_server(INTB_VERTB, &tickInterrupt);
        tickServerAdded = false;
    }
    if (ownSerialBits) {
        misc_free_resource(miscBase, MR_SERIALBITS);
        ownSerialBits = false;
    }
    if (ownSerialPort) {
        misc_free_resource(miscBase, MR_SERIALPORT);
        ownSerialPort = false;
    }
    if (receiveSignal >= 0) {
        exec_free_signal(receiveSignal);
        receiveSignal = -1;
    }
}

bool open_disk()
{
    if (!port_init(diskPort)) {
        return false;
    }
    request_init(diskRequest, diskPort, sizeof(IOStdReq));
    if (exec_open_device(TRACKDISK_NAME, TRACKDISK_UNIT, &diskRequest, 0) != 0) {
        say("Cannot open trackdisk.device unit 0 (DF0:)");
        return false;
    }
    diskOpen = true;
    port_init(packetPort);   // without it DF0:'s file system is simply not inhibited
    port_init(sparePort);    // without it the disk does not overlap the line
    return true;
}

void close_all()
{
    release_cpu();
    settle_disk(OP_QUIT);
    release_drive();
    x_stop();
    port_free(packetPort);
    if (diskOpen) {
        disk_io(TD_MOTOR, 0, 0);
        exec_close_device(&diskRequest);
        diskOpen = false;
    }
    close_serial();
    port_free(diskPort);
    port_free(sparePort);
    if (trackBuffer != nullptr) {
        exec_free_mem(trackBuffer, TRACK_SIZE);
        trackBuffer = nullptr;
    }
    if (spareBuffer != nullptr) {
        exec_free_mem(spareBuffer, TRACK_SIZE);
        spareBuffer = nullptr;
    }
}

} // namespace

// Entered from tovrel_start (start.S) with the CLI's argument line.
extern "C" int32_t server_main(const char* arguments, int32_t length)
{
    dosBase = exec_open_library(DOS_NAME, DOS_VERSION);
    if (dosBase == nullptr) {
        return RETURN_FAIL;
    }
    console = dos_output(dosBase);
    uint32_t rateNumber = DEFAULT_RATE_NUMBER;
    if (!parse_arguments(arguments, length, &rateNumber, &limitSeconds)) {
        say("Usage: TovrelServer [RATE [SECONDS]]   RATE 0-9 as on the PC: 0=110 1=300 2=1200");
        say("       3=2400 4=4800 5=9600 6=19200 (default) 7=38400 8=57600 9=115200");
        say("       SECONDS 1-600: the longest pause between two bytes of a block (default 2)");
        exec_close_library(dosBase);
        return RETURN_ERROR;
    }

    // No "insert volume" requester for a name the PC sends: such a file just fails to open.
    auto* process = static_cast<uint8_t*>(exec_find_task(nullptr));
    auto* windowPtr = reinterpret_cast<void**>(process + PROCESS_WINDOW_PTR_OFFSET);
    void* savedWindow = *windowPtr;
    *windowPtr = reinterpret_cast<void*>(-1);

    int32_t result = RETURN_FAIL;
    trackBuffer = static_cast<uint8_t*>(exec_alloc_mem(TRACK_SIZE, MEMF_CHIP | MEMF_CLEAR));
    spareBuffer = static_cast<uint8_t*>(exec_alloc_mem(TRACK_SIZE, MEMF_CHIP));
    if (trackBuffer == nullptr) {
        say("Not enough chip memory for a track buffer");
    } else if (open_disk() && open_serial(RATES[rateNumber])) {
        x_start();
        text("TovrelServer: serial port at ");
        number(RATES[rateNumber]);
        text(" bit/s, 8N1; DF0: via trackdisk.device. Ctrl-C ends.");
        end_line();
        exec_set_signal(0, SIGBREAKF_CTRL_C);   // a Ctrl-C from before the start does not count
        if (serve()) {
            result = RETURN_OK;
        } else {
            say("Stopped");
            result = RETURN_ERROR;
        }
    }
    close_all();
    *windowPtr = savedWindow;
    exec_close_library(dosBase);
    return result;
}

// --- what the extended link borrows (amiga/server.h) ---
LineEnd line_read(void* buffer, uint32_t count, LineWait wait, uint16_t gapTicks)
{
    uint16_t blockTicks = byteLimitTicks;
    byteLimitTicks = gapTicks;
    Got got = serial_read(buffer, count, wait == LineWait::FIRST_WAITS ? Limit::AFTER_FIRST : Limit::ALWAYS);
    byteLimitTicks = blockTicks;
    switch (got) {
    case Got::ALL: return LineEnd::ALL;
    case Got::BREAK: return LineEnd::BREAK;
    case Got::SILENCE: return LineEnd::SILENCE;
    case Got::LOST: break;
    }
    return LineEnd::LOST;
}

int32_t line_answer()
{
    uint8_t byte;
    Got got = serial_read(&byte, 1, Limit::NEVER);
    return got == Got::ALL ? byte : got == Got::LOST ? LINE_LOST_BYTE : LINE_NO_BYTE;
}

bool line_send(const void* data, uint32_t count)
{
    return serial_send(data, count);
}

bool line_take_ack()
{
    return take_ack();
}

void line_forgive()
{
    exchangeOverruns = overrunCount;
    exchangeDrops = droppedCount;
}

uint16_t line_block_ticks()
{
    return byteLimitTicks;
}

#ifdef TOVREL_TIMING
uint16_t line_ticks()
{
    return tickCount;
}
#endif

void log_text(const char* s)
{
    text(s);
}

void log_number(uint32_t value)
{
    number(value);
}

void log_end()
{
    end_line();
}

void* server_dos()
{
    return dosBase;
}

uint8_t* server_track_buffer()
{
    return trackBuffer;
}

int8_t disk_read_track(IOStdReq& drive, uint8_t track, uint8_t* buffer)
{
    return read_whole_track(drive, track, buffer);
}

void disk_read_ahead(const IOStdReq& drive, uint8_t track)
{
    start_read_ahead(drive, track);
}

IOStdReq* server_df0()
{
    return &diskRequest;
}

MsgPort* server_disk_port()
{
    return &diskPort;
}

void drive_inhibit(uint8_t unit)
{
    inhibit_unit(unit);
}
