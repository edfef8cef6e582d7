// Runs the console on its own for the tests:
//   console_probe keys     show the code of every key until 'q' or the end
//   console_probe break    wait for a break, then show the keys left
//   console_probe screen   draw a known screen, then as keys
//   console_probe print X  system_print X and a LF, then exit with status 1
#include <chrono>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "platform/console.h"
#include "platform/host/console/console_host.h"
#include "platform/system.h"

namespace {

void show_keys()
{
    for (;;) {
        int16_t key = console_read_key();
        if (key == KEY_END_OF_INPUT) {
            console_write("end\r\n");
            return;
        }
        console_format("%d ", key);
        if (key == KEY_ENTER) {
            console_write("\r\n");
        }
        if (key == 'q') {
            console_write("\r\nquit\r\n");
            return;
        }
    }
}

void draw_screen()
{
    console_clear();
    for (int16_t i = 1; i <= console_rows() + 5; ++i) {
        console_format("line %d\r\n", i);
    }
    console_write("abc\rX\n");
    console_write("under\r\n");
    for (int i = 0; i < 8; ++i) {
        console_write("0123456789");
    }
    console_write("wrapped\r\n");
}

} // namespace

int main(int argc, char** argv)
{
    console_start();
    const char* mode = argc > 1 ? argv[1] : "keys";
    console_format("probe %d ready\r\n", static_cast<int16_t>(getpid() & 0x7fff));
    if (std::strcmp(mode, "print") == 0) {
        system_print(argc > 2 ? argv[2] : "");
        system_print("\n");
        system_exit(1);
    }
    if (std::strcmp(mode, "break") == 0) {
        uint32_t start = system_millis();
        while (!console_take_break()) {
            if (system_millis() - start > 20000) {
                console_write("no break\r\n");
                system_exit(2);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        console_write("break\r\n");
    }
    if (std::strcmp(mode, "screen") == 0) {
        draw_screen();
    }
    show_keys();
    system_exit(0);
}
