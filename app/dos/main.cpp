// The C++ side of the start-up: the command tail split into arguments,
// the program's own break handlers, then the shared program entry.
#include "platform/dos/dos_call.h"
#include "platform/dos/startup.h"
#include "platform/system.h"
#include "shell/startup.h"

namespace {

constexpr uint16_t TAIL_SIZE = 128;
constexpr int16_t ARGUMENTS_MAX = 32;
constexpr char TAIL_END = '\r';
constexpr int16_t EXIT_OK = 0;

const char USAGE[] =
    "TOVREL [port [rate]]\n"
    "  port  COM1 to COM4: 1 to 4 (default 1)\n"
    "  rate  0=110 1=300 2=1200 3=2400 4=4800 5=9600\n"
    "        6=19200 (default) 7=38400 8=57600 9=115200\n"
    "Type HELP at the prompt for the commands.\n";

char tail[TAIL_SIZE];
const char* arguments[ARGUMENTS_MAX];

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
    system_exit(program_main(count, arguments));
}
