// TovrelServer: the AMIGA's end of the link. It answers every exchange that
// the PC client opens, byte for byte as the client expects: tracks of DF0:
// through trackdisk.device, files through dos.library, the ROM from
// 0xF80000, all over Paula's serial port. One line on the console per exchange; it ends on
// OP_QUIT or Ctrl-C and gives back everything it took.
//
// Freestanding: no library, no heap but one chip-memory track buffer; every
// other buffer and request is a fixed module-level record. Kickstart 1.2
// calls only, 68000 instructions only.
#include "amiga/os.h"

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

constexpr uint32_t TRACK_SIZE = 5632;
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

void end_line()
{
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
// - receive buffer full (RBF, level 5): SERDATR is read once, the byte goes
//   into receiveBuffer; the main program is signalled if it waits;
// - transmit buffer empty (TBE, level 1): the next byte of the block being
//   sent goes to SERDAT; after the last one the main program is signalled.
// Each index has one writer: the RBF handler moves receiveWrite and the main
// program receiveRead; the main program starts a block and the TBE handler
// runs it down. No SERDATR read outside the RBF handler, so no byte is lost
// to a status poll (the emulator takes any read as the byte's collection).
constexpr uint16_t RECEIVE_BUFFER_SIZE = 8192;   // a power of two; a block is 5632
constexpr uint16_t RECEIVE_MASK = RECEIVE_BUFFER_SIZE - 1;

uint8_t receiveBuffer[RECEIVE_BUFFER_SIZE];
volatile uint16_t receiveWrite, receiveRead;
volatile uint16_t overrunCount, droppedCount;   // reported after the exchange
volatile bool receiveWaiting;                     // the main program waits for a byte

const uint8_t* volatile transmitNext;
volatile uint32_t transmitLeft;
volatile bool transmitBusy;

void* serverTask;
int8_t receiveSignal = -1, transmitSignal = -1;
void* miscBase;
bool ownSerialPort, ownSerialBits, vectorsSet;
Interrupt rbfInterrupt, tbeInterrupt;
Interrupt* savedRbf;
Interrupt* savedTbe;
uint16_t reportedOverruns, reportedDrops;

const char SERVER_NAME[] = "TovrelServer";

} // namespace

// Entered through tovrel_rbf_entry and tovrel_tbe_entry (start.S), from exec's
// interrupt dispatch; D0, D1, A0, A1, A5 and A6 are free there, the rest is
// preserved by the calling convention.
extern "C" void rbf_service()
{
    uint16_t word = custom_register(SERDATR);   // the one read of this byte
    custom_register(INTREQ) = INTF_RBF;
    if ((word & SERDATR_OVRUN) != 0) {
        overrunCount = overrunCount + 1;
    }
    uint16_t write = receiveWrite;
    uint16_t next = (write + 1) & RECEIVE_MASK;
    if (next == receiveRead) {
        droppedCount = droppedCount + 1;
    } else {
        receiveBuffer[write] = static_cast<uint8_t>(word);
        receiveWrite = next;
    }
    if (receiveWaiting) {
        receiveWaiting = false;
        exec_signal(serverTask, 1u << receiveSignal);
    }
}

extern "C" void tbe_service()
{
    custom_register(INTREQ) = INTF_TBE;
    if (transmitLeft != 0) {
        const uint8_t* next = transmitNext;
        custom_register(SERDAT) = SERDAT_STOP_BIT | *next;
        transmitNext = next + 1;
        transmitLeft = transmitLeft - 1;
    } else if (transmitBusy) {
        transmitBusy = false;
        exec_signal(serverTask, 1u << transmitSignal);
    }
}

extern "C" void tovrel_rbf_entry();
extern "C" void tovrel_tbe_entry();

namespace {

// Why a read ended.
enum class Got { ALL, BREAK };

// Reads exactly `count` bytes. Waits for them, or for Ctrl-C, without a time
// limit: a slow client must not break an exchange.
Got serial_read(void* buffer, uint32_t count)
{
    auto* to = static_cast<uint8_t*>(buffer);
    uint32_t receiveMask = 1u << receiveSignal;
    while (count != 0) {
        uint16_t read = receiveRead;
        uint16_t write = receiveWrite;
        if (read != write) {
            while (read != write && count != 0) {
                *to++ = receiveBuffer[read];
                read = (read + 1) & RECEIVE_MASK;
                --count;
            }
            receiveRead = read;
            continue;
        }
        receiveWaiting = true;
        if (receiveWrite != read) {   // it came between the look and the flag
            receiveWaiting = false;
            continue;
        }
        if ((exec_wait(receiveMask | SIGBREAKF_CTRL_C) & SIGBREAKF_CTRL_C) != 0) {
            receiveWaiting = false;
            breakRequested = true;
            return Got::BREAK;
        }
    }
    return Got::ALL;
}

// One byte, 0 to 255, or -1 on Ctrl-C.
int32_t serial_byte()
{
    uint8_t byte;
    return serial_read(&byte, 1) == Got::ALL ? byte : -1;
}

// Sends the bytes and returns when the last is on its way. Paula sends at
// the line rate whatever the far side does, so this always ends.
bool serial_send(const void* data, uint32_t count)
{
    if (count == 0) {
        return true;
    }
    exec_set_signal(0, 1u << transmitSignal);
    transmitNext = static_cast<const uint8_t*>(data);
    transmitLeft = count;
    transmitBusy = true;
    custom_register(INTREQ) = INTF_SETCLR | INTF_TBE;   // the handler sends the first byte
    while (transmitBusy) {
        exec_wait(1u << transmitSignal);
    }
    return true;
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

bool send_ack()
{
    static const uint8_t ack = ACK;
    return serial_send(&ack, 1);
}

// The client's ACK after a block it received. It sends nothing else there;
// any other byte is taken all the same, and said on the console.
bool take_ack()
{
    int32_t byte = serial_byte();
    if (byte < 0) {
        return false;
    }
    if (byte != ACK) {
        text("Expected ACK, got ");
        number(static_cast<uint32_t>(byte));
        end_line();
    }
    return true;
}

// --- the disk ---
int8_t disk_io(uint16_t command, uint32_t offset, uint32_t length)
{
    diskRequest.command = command;
    diskRequest.offset = offset;
    diskRequest.length = length;
    diskRequest.data = trackBuffer;
    diskRequest.flags = 0;
    exec_do_io(&diskRequest);
    return diskRequest.error;
}

void clear_track_buffer()
{
    for (uint32_t i = 0; i < TRACK_SIZE; ++i) {
        trackBuffer[i] = 0;
    }
}

// --- the exchanges; each returns false when the session must end ---
bool read_track(uint8_t track)
{
    int8_t error = disk_io(CMD_READ, track * TRACK_SIZE, TRACK_SIZE);
    if (error != 0) {
        clear_track_buffer();
    }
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

bool write_track(uint8_t track)
{
    if (!send_ack() || serial_read(trackBuffer, TRACK_SIZE) != Got::ALL) {
        return false;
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

bool end_write(uint8_t parameter)
{
    int8_t error = disk_io(CMD_UPDATE, 0, 0);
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
    disk_io(TD_MOTOR, 0, on != 0 ? 1 : 0);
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
// acknowledged, so the client stays in step.
bool put_file(uint8_t nameLength)
{
    if (!send_ack() || serial_read(exchangeBytes, FILE_SIZE_BYTES + nameLength) != Got::ALL) {
        return false;
    }
    uint32_t size = static_cast<uint32_t>(exchangeBytes[0]) << 24 | static_cast<uint32_t>(exchangeBytes[1]) << 16 |
                    static_cast<uint32_t>(exchangeBytes[2]) << 8 | exchangeBytes[3];
    const char* name = name_at(FILE_SIZE_BYTES, nameLength);
    int32_t file = dos_open(dosBase, name, MODE_NEWFILE);
    bool writeFailed = file == 0;
    if (!send_ack()) {
        if (file != 0) {
            dos_close(dosBase, file);
        }
        return false;
    }
    bool inStep = true;
    for (uint32_t remaining = size; remaining != 0 && inStep;) {
        uint32_t count = block_size(remaining);
        inStep = serial_read(trackBuffer, count) == Got::ALL;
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
    }
    text("Received ");
    text(name);
    text(", ");
    number(size);
    text(" bytes");
    if (file == 0) {
        text(": cannot create the file, the bytes were dropped");
    } else if (writeFailed) {
        text(": write error, the file is incomplete");
    }
    if (!inStep) {
        text(" (stopped)");
    }
    end_line();
    return inStep;
}

// OP_GET_FILE: the file goes to the client. One that cannot be opened is
// announced with size 0, which ends the exchange cleanly.
bool get_file(uint8_t nameLength)
{
    if (!send_ack() || serial_read(exchangeBytes, nameLength) != Got::ALL) {
        return false;
    }
    // The name moves past the size bytes, where put_file keeps it too.
    for (uint32_t i = nameLength; i > 0; --i) {
        exchangeBytes[FILE_SIZE_BYTES + i - 1] = exchangeBytes[i - 1];
    }
    const char* name = name_at(FILE_SIZE_BYTES, nameLength);
    int32_t file = dos_open(dosBase, name, MODE_OLDFILE);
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

// Serves exchanges until OP_QUIT or Ctrl-C. Returns true on OP_QUIT. An
// exchange cut short by a line error is abandoned; the next opcode starts afresh.
bool serve()
{
    int32_t pending = -1;   // an opcode already read as the parameter of a lone 3
    while (!breakRequested) {
        int32_t opcode = pending >= 0 ? pending : serial_byte();
        pending = -1;
        if (opcode < 0) {
            continue;
        }
        if (opcode == ACK) {
            say("Received ok (a single 0)");
            continue;
        }
        if (opcode > OP_GET_ROM) {
            text("Ignored byte ");
            number(static_cast<uint32_t>(opcode));
            end_line();
            continue;
        }
        int32_t parameter = serial_byte();
        if (parameter < 0) {
            continue;
        }
        auto p = static_cast<uint8_t>(parameter);
        bool inStep = true;
        switch (opcode) {
        case OP_READ_TRACK: inStep = read_track(p); break;
        case OP_MOTOR: inStep = motor(p); break;
        case OP_QUIT:
            if (p != 0) {
                // The client's `ko` is a 3 alone: the byte after it opens the next exchange.
                say("Received ko (a single 3)");
                pending = p;
                continue;
            }
            send_ack();
            say("Quit");
            return true;
        case OP_WRITE_TRACK: inStep = write_track(p); break;
        case OP_PUT_FILE: inStep = put_file(p); break;
        case OP_END_WRITE: inStep = end_write(p); break;
        case OP_GET_FILE: inStep = get_file(p); break;
        case OP_GET_ROM: inStep = get_rom(); break;
        }
        if (!inStep && !breakRequested) {
            say("Exchange abandoned");
        }
        report_line_losses();
    }
    return false;
}

// The rate number from the command line (AmigaDOS hands over the rest of
// the line, ended by a line feed). Returns RATE_COUNT for a bad argument.
uint32_t parse_rate(const char* arguments, int32_t length)
{
    int32_t i = 0;
    while (i < length && (arguments[i] == ' ' || arguments[i] == '\t')) {
        ++i;
    }
    if (i >= length || arguments[i] == '\n' || arguments[i] == '\0') {
        return DEFAULT_RATE_NUMBER;
    }
    uint32_t value = 0;
    int32_t digits = 0;
    while (i < length && arguments[i] >= '0' && arguments[i] <= '9' && digits < 3) {
        value = value * 10 + static_cast<uint32_t>(arguments[i] - '0');
        ++i;
        ++digits;
    }
    bool restBlank = true;
    for (; i < length && arguments[i] != '\n' && arguments[i] != '\0'; ++i) {
        restBlank = restBlank && (arguments[i] == ' ' || arguments[i] == '\t');
    }
    return digits > 0 && restBlank && value < RATE_COUNT ? value : RATE_COUNT;
}

bool open_serial(uint32_t baud)
{
    serverTask = exec_find_task(nullptr);
    miscBase = exec_open_resource("misc.resource");
    if (miscBase != nullptr) {
        const char* owner = misc_alloc_resource(miscBase, MR_SERIALPORT, SERVER_NAME);
        ownSerialPort = owner == nullptr;
        if (ownSerialPort) {
            owner = misc_alloc_resource(miscBase, MR_SERIALBITS, SERVER_NAME);
            ownSerialBits = owner == nullptr;
        }
        if (owner != nullptr) {
            text("The serial port is in use by ");
            text(owner);
            end_line();
            return false;
        }
    }
    receiveSignal = exec_alloc_signal(-1);
    transmitSignal = exec_alloc_signal(-1);
    if (receiveSignal < 0 || transmitSignal < 0) {
        say("No free signal");
        return false;
    }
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
    auto* exec = static_cast<const uint8_t*>(exec_base());
    uint32_t clock = exec[EXEC_VBLANK_FREQUENCY_OFFSET] == 50 ? PAL_COLOUR_CLOCK : NTSC_COLOUR_CLOCK;
    custom_register(SERPER) = static_cast<uint16_t>((clock + baud / 2) / baud - 1);   // 8 data bits
    custom_register(INTREQ) = INTF_RBF | INTF_TBE;
    custom_register(INTENA) = INTF_SETCLR | INTF_RBF | INTF_TBE;
    return true;
}

void close_serial()
{
    if (vectorsSet) {
        custom_register(INTENA) = INTF_RBF | INTF_TBE;
        custom_register(INTREQ) = INTF_RBF | INTF_TBE;
        exec_set_int_vector(INTB_RBF, savedRbf);
        exec_set_int_vector(INTB_TBE, savedTbe);
        vectorsSet = false;
    }
    if (ownSerialBits) {
        misc_free_resource(miscBase, MR_SERIALBITS);
        ownSerialBits = false;
    }
    if (ownSerialPort) {
        misc_free_resource(miscBase, MR_SERIALPORT);
        ownSerialPort = false;
    }
    if (transmitSignal >= 0) {
        exec_free_signal(transmitSignal);
        transmitSignal = -1;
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
    return true;
}

void close_all()
{
    if (diskOpen) {
        disk_io(TD_MOTOR, 0, 0);
        exec_close_device(&diskRequest);
        diskOpen = false;
    }
    close_serial();
    port_free(diskPort);
    if (trackBuffer != nullptr) {
        exec_free_mem(trackBuffer, TRACK_SIZE);
        trackBuffer = nullptr;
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
    uint32_t rateNumber = parse_rate(arguments, length);
    if (rateNumber >= RATE_COUNT) {
        say("Usage: TovrelServer [RATE]   RATE 0-9 as on the PC: 0=110 1=300 2=1200 3=2400");
        say("       4=4800 5=9600 6=19200 (default) 7=38400 8=57600 9=115200");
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
    if (trackBuffer == nullptr) {
        say("Not enough chip memory for a track buffer");
    } else if (open_disk() && open_serial(RATES[rateNumber])) {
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
