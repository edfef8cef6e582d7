#include "bootstrap/bootstrap.h"

#include "platform/console.h"
#include "platform/files.h"
#include "platform/pc.h"
#include "platform/system.h"
#include "platform/text.h"
#include "serial/link.h"

namespace {

inline constexpr int16_t EXIT_OK = 0;
inline constexpr int16_t EXIT_REFUSED_SETTING = 1;
inline constexpr int16_t EXIT_FAILED = 2;

inline constexpr int16_t DEFAULT_PORT = 1;
// 9600 bit/s: what Preferences give SER: unless changed.
inline constexpr int16_t DEFAULT_RATE_NUMBER = 5;
inline constexpr int16_t RATE_NUMBER_MAX = 9;
// Bits per second of each rate number, as the AMIGA's preferences name them.
inline constexpr int32_t RATE_BITS[RATE_NUMBER_MAX + 1] = {110, 300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
inline constexpr int16_t IRQ_FROM_PORT = 0;
inline constexpr int16_t DATA_BITS = 8;
inline constexpr int16_t NO_PARITY = 0;
inline constexpr int16_t STOP_BITS = 1;

// Padding after the server: HUNK_END longwords, which the AMIGA's loader
// passes over wherever the stored file ends. Enough to complete any read a
// receiving command has waiting; after it, while the user stops the
// command, one longword every TRICKLE_MILLIS, for at most TRICKLE_LIMIT.
inline constexpr uint8_t HUNK_END_BYTES[] = {0x00, 0x00, 0x03, 0xF2};
inline constexpr uint16_t HUNK_END_SIZE = sizeof(HUNK_END_BYTES);
inline constexpr uint16_t PADDING_SIZE = 4096;
inline constexpr uint32_t TRICKLE_MILLIS = 10;
inline constexpr uint32_t TRICKLE_LIMIT_MILLIS = 120000;

// A piece of the server at a time, through the transfer client's buffer,
// which nothing else uses meanwhile.
inline constexpr uint16_t PIECE_SIZE = 512;
// The transmit queue is refilled when it holds less than this.
inline constexpr uint16_t QUEUE_LOW = 256;

inline constexpr uint16_t COUNT_LINE_SIZE = 16;
inline constexpr char COUNT_LINE_END = '\n';

using Sink = bool (*)(const uint8_t* bytes, uint16_t size);

FileHandle targetFile = FILE_NONE;
uint32_t serverSize = 0;
uint32_t lineSize = 0;  // all that emit hands on, padding included
uint32_t sentSize = 0;

// The server's file, open, with its size; FILE_NONE after a line saying so.
FileHandle open_server(const char* server)
{
    FileHandle file = file_open(server, FileMode::READ);
    if (file == FILE_NONE || !file_seek(file, 0, SeekFrom::END) || !file_tell(file, &serverSize) ||
        !file_seek(file, 0, SeekFrom::START) || serverSize == 0) {
        if (file != FILE_NONE) file_close(file);
        console_format("Cannot read the AMIGA server %s (the build makes it).\r\n", server);
        return FILE_NONE;
    }
    return file;
}

// The route's bytes, handed to sink piece by piece; false when sink or
// reading failed.
bool emit(BootRoute route, FileHandle server, Sink sink)
{
    lineSize = serverSize + PADDING_SIZE;
    if (route == BootRoute::COUNT) {
        char line[COUNT_LINE_SIZE];
        uint16_t length = text_print(line, COUNT_LINE_SIZE, "%ld", static_cast<int32_t>(serverSize));
        line[length++] = COUNT_LINE_END;
        lineSize += length;
        if (!sink(reinterpret_cast<const uint8_t*>(line), length)) return false;
    }
    static uint8_t piece[PIECE_SIZE];
    for (uint32_t done = 0; done < serverSize;) {
        const int32_t got = file_read(server, piece, PIECE_SIZE);
        if (got <= 0) {
            console_write("The server's file could not be read to its end.\r\n");
            return false;
        }
        if (!sink(piece, static_cast<uint16_t>(got))) return false;
        done += static_cast<uint32_t>(got);
    }
    for (uint16_t i = 0; i < PADDING_SIZE; i = static_cast<uint16_t>(i + HUNK_END_SIZE)) {
        if (!sink(HUNK_END_BYTES, HUNK_END_SIZE)) return false;
    }
    return true;
}

bool write_piece(const uint8_t* bytes, uint16_t size)
{
    return file_write(targetFile, bytes, size) == size;
}

// --- the line ---

LinkSettings bootSettings = {DEFAULT_PORT, IRQ_FROM_PORT, 0, DATA_BITS, NO_PARITY, STOP_BITS};
int16_t rateNumber = DEFAULT_RATE_NUMBER;
bool lineFailed = false;

// False, after a line saying why, when Escape stopped it or the line closed.
bool line_goes_on()
{
    if (lineFailed) return false;
    if (console_take_break()) {
        console_write("\r\nStopped: the AMIGA holds part of the server. Stop its command and start again.\r\n");
    } else if (link_line_closed()) {
        console_write("\r\nThe line closed: the server did not all go out.\r\n");
    } else {
        return true;
    }
    lineFailed = true;
    return false;
}

// Waits until the transmit queue holds fewer than low bytes.
bool drain(uint16_t low)
{
    while (link_send_pending() >= low) {
        if (!line_goes_on()) return false;
        pc_idle();
    }
    return line_goes_on();
}

// Waits until every byte has left the UART too, so that "Sent." is true
// even when the program ends at once.
bool drain_all()
{
    if (!drain(1)) return false;
    while (!link_sent_all()) {
        if (!line_goes_on()) return false;
        pc_idle();
    }
    return true;
}

bool send_piece(const uint8_t* bytes, uint16_t size)
{
    if (!drain(QUEUE_LOW)) return false;
    link_send_block(bytes, size);
    sentSize += size;
    console_format("\rSending: %ld of %ld bytes", static_cast<int32_t>(sentSize), static_cast<int32_t>(lineSize));
    return true;
}

// The first of keys typed: its place in keys, or -1 after "Nothing sent."
// when the user gave up.
int16_t read_choice(const char* keys)
{
    for (;;) {
        const int16_t key = console_read_key();
        for (int16_t i = 0; keys[i] != '\0'; ++i) {
            if (key == keys[i]) return i;
        }
        if (key == KEY_END_OF_INPUT || key == KEY_ESCAPE || key == KEY_CTRL_C) {
            console_write("\r\nNothing sent.\r\n");
            return -1;
        }
    }
}

const char ROUTE_KEYS[] = "12";
const char ENTER_KEY[] = {static_cast<char>(KEY_ENTER), '\0'};

bool choose_route(BootRoute& route)
{
    console_write("How will the AMIGA receive it?\r\n"
                  "  1  Workbench 1.2 or 1.3: the Type command\r\n"
                  "  2  Workbench 2.0 or later: a short ARexx receiver\r\n"
                  "Type 1 or 2: ");
    const int16_t choice = read_choice(ROUTE_KEYS);
    if (choice < 0) return false;
    route = choice == 0 ? BootRoute::TYPE : BootRoute::COUNT;
    console_format("%d\r\n\n", choice + 1);
    return true;
}

void show_lines(BootRoute route)
{
    console_format("On the AMIGA, serial preferences: %ld baud, 8 bits, no parity, 1 stop bit.\r\n",
                   RATE_BITS[rateNumber]);
    console_write(route == BootRoute::TYPE
                      ? "In a CLI type:\r\n"
                        "  Type SER: TO RAM:TovrelServer\r\n"
                      : "In a Shell type  ED RAM:get.rexx  and these three lines, then Esc X Return:\r\n"
                        "/**/;o=OPEN(s,'SER:','R');n=READLN(s);o=OPEN(f,'RAM:TovrelServer','W')\r\n"
                        "DO WHILE n>0;b=READCH(s,MIN(n,256));o=WRITECH(f,b);n=n-LENGTH(b);END\r\n"
                        "o=CLOSE(f);SAY 'Received.'\r\n"
                        "then  RexxMast  (unless ARexx runs already) and  RX RAM:get.rexx\r\n");
    console_write("Then press Enter here to send the server (Escape gives up).\r\n");
}

// Padding goes on, slowly, until Escape, so that a command stopped on the
// AMIGA finds the bytes its waiting read needs.
void trickle(BootRoute route)
{
    console_write(route == BootRoute::TYPE
                      ? "\r\nSent. Press Ctrl-C on the AMIGA; when its prompt is back, press Escape here.\r\n"
                      : "\r\nSent. When the AMIGA says Received., press Escape here.\r\n");
    const uint32_t start = system_millis();
    uint32_t last = start;
    while (!console_take_break() && !link_line_closed()) {
        const uint32_t now = system_millis();
        if (now - start >= TRICKLE_LIMIT_MILLIS) break;
        if (now - last >= TRICKLE_MILLIS) {
            link_send_block(HUNK_END_BYTES, HUNK_END_SIZE);
            last = now;
        }
        pc_idle();
    }
}

bool settings_from(int16_t count, const char* const* args)
{
    int32_t typed = 0;
    if (count > 0 && args[0][0] != '\0') {
        bootSettings.port = text_number(args[0], INT16_MIN, INT16_MAX, typed) ? static_cast<int16_t>(typed) : 0;
    }
    if (count > 1 && args[1][0] != '\0') {
        if (!text_number(args[1], 0, RATE_NUMBER_MAX, typed)) {
            system_print(link_refusal_text(LINK_BAD_RATE));
            return false;
        }
        rateNumber = static_cast<int16_t>(typed);
    }
    // Rate numbers skip index 1 (150 bit/s).
    bootSettings.rate = rateNumber == 0 ? 0 : static_cast<int16_t>(rateNumber + 1);
    return true;
}

} // namespace

int16_t bootstrap_write_file(const char* server, const char* target, BootRoute route)
{
    FileHandle file = open_server(server);
    if (file == FILE_NONE) return EXIT_FAILED;
    // A file that is there stays as it was until every byte is written.
    targetFile = file_open_fetch(target, false);
    bool written = targetFile != FILE_NONE && emit(route, file, write_piece);
    file_close(file);
    if (targetFile != FILE_NONE) {
        if (written) {
            written = file_commit(targetFile);
        } else {
            file_abandon(targetFile);
        }
    }
    if (!written) {
        console_format("Cannot write %s.\r\n", target);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

int16_t bootstrap_run(const char* server, const char* program, int16_t count, const char* const* args)
{
    if (!settings_from(count, args)) return EXIT_REFUSED_SETTING;
    FileHandle file = open_server(server);
    if (file == FILE_NONE) return EXIT_FAILED;
    const int16_t refusal = link_open(&bootSettings);
    if (refusal != LINK_OPEN) {
        file_close(file);
        system_print(link_refusal_text(refusal));
        return EXIT_REFUSED_SETTING;
    }
    BootRoute route = BootRoute::TYPE;
    bool done = choose_route(route);
    if (done) {
        show_lines(route);
        done = read_choice(ENTER_KEY) == 0 && emit(route, file, send_piece) && drain_all();
    }
    file_close(file);
    if (done) {
        trickle(route);
        console_format("Start the server on the AMIGA:  RAM:TovrelServer %d\r\n"
                       "and then on this PC:            %s %d %d\r\n",
                       rateNumber, program, bootSettings.port, rateNumber);
    }
    link_close();
    return done ? EXIT_OK : EXIT_FAILED;
}
