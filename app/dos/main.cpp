// The C++ side of the start-up: the command tail split into arguments,
// the program's own break handlers, then the bootstrap (/B) or the shared
// program entry.
#include "bootstrap/bootstrap.h"
#include "platform/dos/dos_call.h"
#include "platform/dos/startup.h"
#include "platform/system.h"
#include "shell/startup.h"

namespace {

constexpr uint16_t TAIL_SIZE = 128;
constexpr int16_t ARGUMENTS_MAX = 32;
constexpr char TAIL_END = '\r';
constexpr int16_t EXIT_OK = 0;
constexpr int16_t EXIT_REFUSED = 1;
// /B and at most a port and a rate.
constexpr int16_t BOOTSTRAP_ARGUMENTS_MAX = 3;

const char USAGE[] =
    "TOVREL [port [rate]]\n"
    "TOVREL /B [port [rate]]\n"
    "  port  COM1 to COM4: 1 to 4 (default 1)\n"
    "  rate  0=110 1=300 2=1200 3=2400 4=4800 5=9600\n"
    "        6=19200 (default) 7=38400 8=57600 9=115200\n"
    "  /B    sends the AMIGA's server over the cable to a bare AMIGA\n"
    "        (rate 5=9600 by default; TOVRBOOT.BIN beside TOVREL.COM)\n"
    "Type HELP at the prompt for the commands.\n";
const char BOOTSTRAP_USAGE[] = "Usage: TOVREL /B [port [rate]]\n";
const char PROGRAM_NAME[] = "TOVREL";
const char BOOT_SERVER_NAME[] = "TOVRBOOT.BIN";

// A DOS path (at most 64 characters of directory) and the server's name.
constexpr uint16_t SERVER_PATH_SIZE = 96;
constexpr uint16_t ENVIRONMENT_SIZE = 0x8000;

char tail[TAIL_SIZE];
const char* arguments[ARGUMENTS_MAX];
char serverPath[SERVER_PATH_SIZE];

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// PSP:80h holds the tail's length, then its bytes up to a CR.
int16_t split_command_tail()
{
    uint16_t segment = program_segment();
    uint8_t length = far_read_byte(segment, PSP_COMMAND_TAIL);
    uint16_t size = 0;
    for (uint16_t i = 0; i < length && size + 1 < TAIL_SIZE; ++i) {
        char c = static_cast<char>(far_read_byte(segment, PSP_COMMAND_TAIL + 1 + i));
        if (c == TAIL_END) {
            break;
        }
        tail[size++] = c;
    }
    tail[size] = 0;

    int16_t count = 0;
    char* at = tail;
    for (;;) {
        while (is_blank(*at)) {
            *at++ = 0;
        }
        if (*at == 0 || count == ARGUMENTS_MAX) {
            return count;
        }
        arguments[count++] = at;
        while (*at != 0 && !is_blank(*at)) {
            ++at;
        }
    }
}

// "/?" among the arguments asks for the usage.
bool usage_asked(int16_t count)
{
    for (int16_t i = 0; i < count; ++i) {
        const char* at = arguments[i];
        if (at[0] == '/' && at[1] == '?' && at[2] == 0) {
            return true;
        }
    }
    return false;
}

bool bootstrap_asked(int16_t count)
{
    if (count == 0) {
        return false;
    }
    const char* at = arguments[0];
    return at[0] == '/' && (at[1] == 'B' || at[1] == 'b') && at[2] == 0;
}

// TOVRBOOT.BIN beside the program: DOS 3 and later put the program's full
// path after the environment's strings (their empty string, then a count
// word). Without it (DOS 2, or no environment) the current directory.
const char* server_path()
{
    uint16_t segment = far_read_word(program_segment(), PSP_ENVIRONMENT);
    if (segment == 0) {
        return BOOT_SERVER_NAME;
    }
    uint16_t offset = 0;
    while (offset < ENVIRONMENT_SIZE && far_read_byte(segment, offset) != 0) {
        while (offset < ENVIRONMENT_SIZE && far_read_byte(segment, offset) != 0) {
            ++offset;
        }
        ++offset;
    }
    // The empty string, then the count of strings that follow (1).
    offset = static_cast<uint16_t>(offset + 1);
    if (offset >= ENVIRONMENT_SIZE || far_read_word(segment, offset) == 0) {
        return BOOT_SERVER_NAME;
    }
    offset = static_cast<uint16_t>(offset + 2);
    uint16_t length = 0;
    uint16_t directoryEnd = 0;
    for (char c; (c = static_cast<char>(far_read_byte(segment, offset + length))) != 0; ++length) {
        if (length + sizeof(BOOT_SERVER_NAME) >= SERVER_PATH_SIZE) {
            return BOOT_SERVER_NAME;
        }
        serverPath[length] = c;
        if (c == '\\' || c == '/' || c == ':') {
            directoryEnd = static_cast<uint16_t>(length + 1);
        }
    }
    for (uint16_t i = 0; i < sizeof(BOOT_SERVER_NAME); ++i) {
        serverPath[directoryEnd + i] = BOOT_SERVER_NAME[i];
    }
    return serverPath;
}

} // namespace

extern "C" int16_t dos_main()
{
    system_start();
    pc_start();
    int16_t count = split_command_tail();
    if (usage_asked(count)) {
        system_print(USAGE);
        system_exit(EXIT_OK);
    }
    if (bootstrap_asked(count)) {
        if (count > BOOTSTRAP_ARGUMENTS_MAX) {
            system_print(BOOTSTRAP_USAGE);
            system_exit(EXIT_REFUSED);
        }
        system_exit(bootstrap_run(server_path(), PROGRAM_NAME, static_cast<int16_t>(count - 1), arguments + 1));
    }
    system_exit(program_main(count, arguments));
}
