// serial_bench MODE [BYTES]
//   loopback  bytes through link_send -> UART -> an in-memory line that sends
//             them straight back -> UART -> link_receive
//   socket    the same with a socket pair and an echo thread as the far end
//   paced     the socket pair paced at the programmed 115200 bits/s
//   idle      5 s of link_receive + pc_idle with a peer that says nothing:
//             the processor time it costs (getrusage)
// At most WINDOW bytes are in flight, as a protocol on this link keeps it.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/host/lines/line_loopback.h"
#include "platform/host/lines/line_stream.h"
#include "platform/host/machine/pc_emulator.h"
#include "platform/system.h"
#include "serial/link.h"

// The program's surroundings, as far as the driver and the lines need them.
void system_print(const char* text) { std::fputs(text, stdout); }
void system_exit(int16_t status) { std::exit(status); }
const char* system_setting(const char* name) { return std::getenv(name); }
uint32_t system_millis() { return 0; }
bool console_take_break() { return false; }

namespace {

constexpr uint32_t WINDOW = 4096;
constexpr uint32_t DEFAULT_BYTES = 16u << 20;
constexpr uint32_t PACED_BYTES = 23040;  // two seconds' worth
constexpr auto IDLE_TIME = std::chrono::seconds(5);

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double processor_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void open_link()
{
    LinkSettings settings{1, 0, 10, 8, 0, 1};
    link_open(&settings);
}

int echo_bytes(uint32_t total)
{
    open_link();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processor_seconds();
    uint32_t sent = 0;
    uint32_t received = 0;
    int wrong = 0;
    while (received < total) {
        while (sent < total && sent - received < WINDOW) {
            link_send(static_cast<uint8_t>(sent * 31));
            ++sent;
        }
        bool any = false;
        for (int value = link_receive(); value >= 0; value = link_receive()) {
            if (value != static_cast<uint8_t>(received * 31)) ++wrong;
            ++received;
            any = true;
        }
        if (!any) pc_idle();
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = processor_seconds() - cpuStart;
    link_close();
    std::printf("%u bytes there and back in %.3f s: %.1f KB/s each way, %.2f s processor time, %d wrong\n",
                total, elapsed, total / elapsed / 1e3, cpu, wrong);
    return wrong == 0 ? 0 : 1;
}

int idle()
{
    pc_emulator_attach_line(1, std::make_unique<LoopbackLine>());
    open_link();
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = processor_seconds();
    long calls = 0;
    while (std::chrono::steady_clock::now() - start < IDLE_TIME) {
        if (link_receive() >= 0) return 1;
        pc_idle();
        ++calls;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = processor_seconds() - cpuStart;
    link_close();
    std::printf("waited %.2f s for a silent peer (%ld pc_idle calls): %.4f s processor time (%.3f %%)\n", elapsed,
                calls, cpu, 100 * cpu / elapsed);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* mode = argc > 1 ? argv[1] : "";
    const uint32_t bytes = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : DEFAULT_BYTES;
    if (std::strcmp(mode, "loopback") == 0) {
        pc_emulator_attach_line(1, std::make_unique<LoopbackLine>());
        return echo_bytes(bytes);
    }
    const bool paced = std::strcmp(mode, "paced") == 0;
    if (std::strcmp(mode, "socket") == 0 || paced) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 1;
        std::thread([fd = ends[1]] {
            char buffer[16384];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
                if (write(fd, buffer, static_cast<size_t>(n)) != n) break;
            }
        }).detach();
        pc_emulator_attach_line(1, std::make_unique<StreamLine>(ends[0], StreamKind::SOCKET, paced));
        return echo_bytes(argc > 2 || !paced ? bytes : PACED_BYTES);
    }
    if (std::strcmp(mode, "idle") == 0) return idle();
    std::fprintf(stderr, "usage: serial_bench loopback|socket|paced|idle [BYTES]\n");
    return 2;
}
