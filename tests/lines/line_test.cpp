// The line backends behind the emulated UART, each against a real far end:
// a pseudo-terminal, TCP both ways, the in-process simulator's socket pair;
// the clear line and exit status when a backend cannot be opened or a
// setting is malformed; a far side that goes, seen by the driver after its
// last bytes, and the line opened again; a socket line left alone while the
// UART is looped back, its receive buffer in the register view, sending
// while the processor never idles, and the
// processor's and the thread's writes, and reads, taking turns in order;
// a paced message whose last bytes are not held back for a whole batch;
// the end of a session, which waits for the peer until it is stopped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/lines/line_sim.h"
#include "platform/host/lines/line_stream.h"
#include "platform/host/machine/pc_emulator.h"
#include "serial/link.h"
#include "platform/pc_hardware.h"
#include "test_surroundings.h"

namespace {

// As test_wait_for, for a thread other than the emulated processor's,
// which must not idle it.
template <typename Condition>
bool wait_outside(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct Lines : ::testing::Test {
    void SetUp() override { test_fresh_machine(); }
    void TearDown() override { test_fresh_machine(); }

    static constexpr uint16_t COM1 = 0x3F8;
    static uint8_t in(uint16_t offset) { return port_in(static_cast<uint16_t>(COM1 + offset)); }
    static void out(uint16_t offset, uint8_t value) { port_out(static_cast<uint16_t>(COM1 + offset), value); }

    static LinkSettings defaults() { return LinkSettings{1, 0, 7, 8, 0, 1}; }

    // Everything link_receive gives until `count` bytes have come.
    static std::string receive(size_t count)
    {
        std::string got;
        EXPECT_TRUE(test_wait_for([&] {
            for (int v = link_receive(); v >= 0; v = link_receive()) got += static_cast<char>(v);
            return got.size() >= count;
        })) << "only " << got.size() << " of " << count << " bytes came";
        return got;
    }

    static void send(const std::string& bytes)
    {
        for (char b : bytes) link_send(static_cast<uint8_t>(b));
    }

    // Read `count` bytes from a descriptor, with a generous deadline.
    static std::string read_from(int fd, size_t count)
    {
        std::string got;
        while (got.size() < count) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) break;
            char buffer[4096];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    static void write_to(int fd, const std::string& bytes)
    {
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // COM1 on one end of a socket pair, 8 data bits (at 115200 if
    // `fullRate`, else at the power-on divisor); the other end, or -1.
    static int socket_line(bool paced, bool fullRate = false)
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
        pc_emulator_attach_line(1, std::make_unique<StreamLine>(ends[0], StreamKind::SOCKET, paced));
        if (fullRate) {
            out(UART_LCR, LCR_DLAB);
            out(UART_DLL, 1);
            out(UART_DLM, 0);
        }
        out(UART_LCR, LCR_WLEN8);
        return ends[1];
    }

    // Polls LSR until THR is empty, as a driver that never idles does.
    static bool wait_for_thre()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((in(UART_LSR) & LSR_THRE) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return false;
        }
        return true;
    }

    // A bound socket on a loopback port (0: a free one, written back).
    static int listener(uint16_t& port)
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t size = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        return fd;
    }

    static int connect_to(uint16_t port)
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }

    // Everything in the receive queue now.
    static std::string queued()
    {
        std::string got;
        for (int v = link_receive(); v >= 0; v = link_receive()) got += static_cast<char>(v);
        return got;
    }

    static LineReopen reopen(std::string& reason)
    {
        char text[80];
        const LineReopen result = link_line_reopen(text, sizeof text);
        reason = text;
        return result;
    }

    static std::string binary_bytes()
    {
        std::string bytes;
        for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
        return bytes;
    }

    // Carrier gone: the modem inputs clear (their change bits raise a modem
    // status interrupt, which the handler acknowledges).
    static void expect_carrier_lost(int com = 1)
    {
        EXPECT_TRUE(test_wait_for([com] {
            return (pc_emulator_uart(com).msr & (MSR_CTS | MSR_DSR | MSR_DCD)) == 0;
        }));
    }
};

TEST_F(Lines, PseudoTerminalAsADevice)
{
    int master = -1;
    int slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    close(slave);
    test_set_setting("TOVREL_COM1", name);

    // A pseudo-terminal keeps the rate and stop bits it is given, but always
    // 8 data bits without parity, so those are not looked at here.
    struct Case {
        LinkSettings settings;
        speed_t speed;
        bool twoStops;
    };
    for (const Case& c : {Case{{1, 0, 7, 8, 0, 1}, B19200, false}, Case{{1, 0, 10, 7, 2, 2}, B115200, true},
                          Case{{1, 0, 0, 8, 1, 1}, B110, false}, Case{{1, 0, 3, 5, 0, 2}, B1200, true}}) {
        SCOPED_TRACE(testing::Message() << "rate " << c.settings.rate);
        test_fresh_machine();
        test_set_setting("TOVREL_COM1", name);
        LinkSettings settings = c.settings;
        link_open(&settings);

        // The master shows the slave's settings, once the line's thread has
        // made them: raw, no flow control of any kind.
        termios t{};
        EXPECT_TRUE(test_wait_for([&] { return tcgetattr(master, &t) == 0 && cfgetospeed(&t) == c.speed; }));
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops);
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);

        // A second program cannot have the device.
        const int other = open(name, O_RDWR | O_NOCTTY);
        ASSERT_GE(other, 0);
        EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
        close(other);
        link_close();
    }

    test_fresh_machine();
    test_set_setting("TOVREL_COM1", name);
    LinkSettings settings = defaults();
    link_open(&settings);
    const std::string bytes = binary_bytes() + "\r\n\x11\x13 done";
    write_to(master, bytes);
    EXPECT_EQ(receive(bytes.size()), bytes);
    send(bytes);
    EXPECT_EQ(read_from(master, bytes.size()), bytes);

    close(master);
    expect_carrier_lost();
    send("into the void");
    link_close();
}

TEST_F(Lines, DeviceInUseIsRefused)
{
    int master = -1;
    int slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    ASSERT_EQ(flock(slave, LOCK_EX | LOCK_NB), 0);
    test_set_setting("TOVREL_COM1", name);
    LinkSettings settings = defaults();
    try {
        link_open(&settings);
        ADD_FAILURE() << "link_open returned";
    } catch (const ExitCalled& exit) {
        EXPECT_EQ(exit.status, 1);
    }
    EXPECT_EQ(test_take_output(), "COM1 (TOVREL_COM1=" + std::string(name) + "): in use by another program\n");
    close(slave);
    close(master);
}

TEST_F(Lines, TcpClient)
{
    uint16_t port = 0;
    const int server = listener(port);
    ASSERT_EQ(listen(server, 1), 0);
    test_set_setting("TOVREL_COM2", "tcp:127.0.0.1:" + std::to_string(port));
    LinkSettings settings = defaults();
    settings.port = 2;
    link_open(&settings);
    const int peer = accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    const std::string bytes = binary_bytes();
    write_to(peer, bytes);
    EXPECT_EQ(receive(bytes.size()), bytes);
    send(bytes);
    EXPECT_EQ(read_from(peer, bytes.size()), bytes);

    close(peer);
    expect_carrier_lost(2);
    send(std::string(20000, 'x'));  // more than a queue: bytes vanish, nothing waits forever
    EXPECT_EQ(link_receive(), -1);
    link_close();
    close(server);
}

TEST_F(Lines, TcpListenWaitsForOneClient)
{
    test_set_setting("TOVREL_COM1", "tcp-listen:0");
    std::thread client([] {
        std::string printed;
        const std::string prefix = "Waiting for a connection on 127.0.0.1:";
        ASSERT_TRUE(wait_outside([&] { return (printed = test_output()).find("...\n") != std::string::npos; }));
        ASSERT_EQ(printed.rfind(prefix, 0), 0u) << printed;
        const int port = std::stoi(printed.substr(prefix.size()));
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        write_to(fd, "ping");
        EXPECT_EQ(read_from(fd, 4), "pong");
        close(fd);
    });
    LinkSettings settings = defaults();
    link_open(&settings);
    EXPECT_EQ(receive(4), "ping");
    send("pong");
    client.join();
    expect_carrier_lost();
    link_close();
}

TEST_F(Lines, InProcessSimulatorGetsTheOtherEnd)
{
    static std::string givenDir;
    static std::thread echo;
    line_register_in_process_sim([](int fd, const std::string& stateDir, std::string&) {
        givenDir = stateDir;
        echo = std::thread([fd] {
            char buffer[256];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
                if (write(fd, buffer, static_cast<size_t>(n)) != n) break;
            }
            close(fd);
        });
        return true;
    });
    // Paced, the same bytes come back, only no faster than 115200 bits/s.
    for (const char* setting : {"sim:/tmp/amiga-state", "sim:/tmp/amiga-state,paced"}) {
        SCOPED_TRACE(setting);
        test_fresh_machine();
        test_set_setting("TOVREL_COM1", setting);
        LinkSettings settings = defaults();
        settings.rate = 10;
        link_open(&settings);
        EXPECT_EQ(givenDir, "/tmp/amiga-state");
        const std::string bytes = binary_bytes();
        send(bytes);
        EXPECT_EQ(receive(bytes.size()), bytes);
        link_close();
        test_fresh_machine();  // closes our end: the echo thread ends
        echo.join();
    }

    line_register_in_process_sim([](int, const std::string&, std::string& error) {
        error = "no state directory";
        return false;
    });
    test_set_setting("TOVREL_COM1", "sim");
    LinkSettings settings = defaults();
    EXPECT_THROW(link_open(&settings), ExitCalled);
    EXPECT_EQ(test_take_output(), "COM1 (TOVREL_COM1=sim): no state directory\n");
    line_register_in_process_sim(nullptr);
}

TEST_F(Lines, LoopbackSendsEverythingBack)
{
    test_set_setting("TOVREL_COM3", "loopback");
    LinkSettings settings = defaults();
    settings.port = 3;
    link_open(&settings);
    const std::string bytes = binary_bytes() + binary_bytes();
    send(bytes);
    EXPECT_EQ(receive(bytes.size()), bytes);
    link_close();
}

// With MCR loopback the UART leaves a socket line's bytes where they are
// (its receiver is fed by its own transmitter, which sends nothing out);
// off loopback again they come on in order and bytes go out.
TEST_F(Lines, SocketLineWaitsWhileTheUartIsLoopedBack)
{
    const auto ready = [] { return (in(UART_LSR) & LSR_DR) != 0; };
    const int farEnd = socket_line(false);
    ASSERT_GE(farEnd, 0);
    write_to(farEnd, "abcdef");
    ASSERT_TRUE(test_wait_for(ready));
    EXPECT_EQ(in(UART_RBR), 'a');
    ASSERT_TRUE(test_wait_for(ready));

    out(UART_MCR, MCR_LOOP);
    out(UART_THR, 'x');  // over 'b', still unread
    EXPECT_EQ(in(UART_LSR) & (LSR_OE | LSR_DR), LSR_OE | LSR_DR);
    EXPECT_EQ(in(UART_RBR), 'x');
    EXPECT_FALSE(ready()) << "nothing comes from the line while looped back";
    out(UART_THR, 'y');
    EXPECT_EQ(in(UART_RBR), 'y');

    out(UART_MCR, 0);
    std::string got;
    EXPECT_TRUE(test_wait_for([&] {
        while (ready()) got += static_cast<char>(in(UART_RBR));
        return got.size() >= 4;
    }));
    EXPECT_EQ(got, "cdef");
    out(UART_THR, 'z');
    EXPECT_EQ(read_from(farEnd, 1), "z") << "the looped bytes never left";
    close(farEnd);
}

// The register view shows the byte in the receive buffer, also while it
// still lies in the line's ring, and the last one once all are read.
TEST_F(Lines, SocketLineReceiveBufferAsTheRegistersShowIt)
{
    const int farEnd = socket_line(false);
    ASSERT_GE(farEnd, 0);
    write_to(farEnd, "abc");
    ASSERT_TRUE(test_wait_for([] { return (in(UART_LSR) & LSR_DR) != 0; }));
    for (const char c : std::string("abc")) {
        EXPECT_EQ(pc_emulator_uart(1).rbr, c);
        EXPECT_EQ(in(UART_RBR), c);
    }
    EXPECT_EQ(in(UART_LSR) & LSR_DR, 0);
    EXPECT_EQ(pc_emulator_uart(1).rbr, 'c');
    EXPECT_EQ(in(UART_RBR), 'c');
    close(farEnd);
}

// Bytes written to THR go out soon even while the processor never idles
// (here it polls LSR, interrupts off), burst after burst, each after the
// line's thread has gone quiet.
TEST_F(Lines, SocketLineSendsWithoutTheProcessorIdling)
{
    struct Case {
        bool paced;
        std::vector<std::string> bursts;
    };
    for (const Case& c : {Case{false, {"first burst", "second", "and a third one"}}, Case{true, {"first", "second", "third"}}}) {
        SCOPED_TRACE(c.paced ? "paced" : "unpaced");
        const int farEnd = socket_line(c.paced, true);
        ASSERT_GE(farEnd, 0);
        pc_disable_interrupts();
        for (const std::string& burst : c.bursts) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (char ch : burst) {
                // Unpaced THR empties at once; paced, in the character's time.
                if (!c.paced) {
                    ASSERT_NE(in(UART_LSR) & LSR_THRE, 0);
                }
                ASSERT_TRUE(wait_for_thre());
                out(UART_THR, static_cast<uint8_t>(ch));
            }
            std::string got;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (got.size() < burst.size() && std::chrono::steady_clock::now() < deadline) {
                in(UART_LSR);
                char buffer[64];
                const ssize_t n = recv(farEnd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) got.append(buffer, static_cast<size_t>(n));
            }
            EXPECT_EQ(got, burst);
        }
        pc_enable_interrupts();
        close(farEnd);
    }
}

// With interrupts off, bytes written to THR go to the line together: when
// interrupts come on again, or once a batch has gathered while the
// processor goes on writing; neither needs another access or an idle.
TEST_F(Lines, SendsHeldWhileInterruptsAreOffGoWithoutAnotherAccess)
{
    const int farEnd = socket_line(false);
    ASSERT_GE(farEnd, 0);
    const auto write_burst = [](const std::string& bytes) {
        for (char ch : bytes) {
            ASSERT_NE(in(UART_LSR) & LSR_THRE, 0);
            out(UART_THR, static_cast<uint8_t>(ch));
        }
    };
    pc_disable_interrupts();
    write_burst("held");
    pc_enable_interrupts();
    EXPECT_EQ(read_from(farEnd, 4), "held");

    std::string burst(SEND_BATCH + 100, '\0');
    for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>('a' + i % 26);
    pc_disable_interrupts();
    write_burst(burst);
    const std::string first = read_from(farEnd, SEND_BATCH);
    pc_enable_interrupts();
    EXPECT_EQ(first, burst.substr(0, first.size()));
    EXPECT_GE(first.size(), SEND_BATCH) << "the batch waited for interrupts to come on";
    EXPECT_EQ(first + read_from(farEnd, burst.size() - first.size()), burst);
    close(farEnd);
}

// The end of the session on a paced socket pair: the bytes the UART still
// holds (refused until their time) go on, and it is over once the peer
// has read to the end and closed. A peer that never does holds the end
// until `stop` says so, and the user is told.
TEST_F(Lines, TheEndWaitsForThePeerUntilStopped)
{
    // Each byte as soon as THR is empty: the last two wait in the shift
    // register and THR.
    const std::string sent = "eleven byte";
    const auto send_all = [&] {
        for (char ch : sent) {
            ASSERT_TRUE(wait_for_thre());
            out(UART_THR, static_cast<uint8_t>(ch));
        }
    };
    int farEnd = socket_line(true, true);
    ASSERT_GE(farEnd, 0);
    send_all();
    std::string got;
    std::thread peer([&] {
        got = read_from(farEnd, SIZE_MAX);
        close(farEnd);
    });
    EXPECT_EQ(pc_emulator_finish([] { return false; }), "");
    peer.join();
    EXPECT_EQ(got, sent);

    test_fresh_machine();
    farEnd = socket_line(true, true);
    ASSERT_GE(farEnd, 0);
    send_all();
    int looks = 0;
    const std::string said = pc_emulator_finish([&] { return ++looks == 3; });
    EXPECT_EQ(looks, 3);
    // How many it can count depends on where they were when stopped.
    EXPECT_EQ(said.rfind("COM1: ", 0), 0u) << said;
    EXPECT_NE(said.find("did not reach the far side\n"), std::string::npos) << said;
    close(farEnd);
}

// A driver that polls LSR and never idles, on a paced line: THRE and DR
// come in their time.
TEST_F(Lines, PacedLineServesADriverThatPolls)
{
    constexpr int COUNT = 40;
    const int farEnd = socket_line(true, true);
    ASSERT_GE(farEnd, 0);
    std::string toPeer, fromPeer, sent, received;
    for (int i = 0; i < COUNT; ++i) {
        toPeer += static_cast<char>('a' + i % 26);
        fromPeer += static_cast<char>('A' + i % 26);
    }
    ASSERT_EQ(::send(farEnd, fromPeer.data(), fromPeer.size(), 0), static_cast<ssize_t>(fromPeer.size()));
    pc_disable_interrupts();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((sent.size() < toPeer.size() || received.size() < fromPeer.size()) &&
           std::chrono::steady_clock::now() < deadline) {
        const uint8_t status = in(UART_LSR);
        if ((status & LSR_DR) != 0) received += static_cast<char>(in(UART_RBR));
        if ((status & LSR_THRE) != 0 && sent.size() < toPeer.size()) {
            out(UART_THR, static_cast<uint8_t>(toPeer[sent.size()]));
            sent += toPeer[sent.size()];
        }
    }
    EXPECT_EQ(sent, toPeer);
    EXPECT_EQ(received, fromPeer);
    std::string got;
    while (got.size() < toPeer.size() && std::chrono::steady_clock::now() < deadline) {
        in(UART_LSR);
        char buffer[64];
        const ssize_t n = recv(farEnd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    pc_enable_interrupts();
    EXPECT_EQ(got, toPeer);
    close(farEnd);
}

// Bytes that came while the processor paused move on as soon as it goes on,
// as they were on the wire meanwhile, but never sooner than the wire
// carries them: from the moment they were sent, all take at least their
// characters' time.
TEST_F(Lines, PacedReceiveAfterAPauseNeverRunsAhead)
{
    constexpr int COUNT = 100;
    constexpr uint8_t DIVISOR_9600 = 12;
    const auto characterTime = std::chrono::microseconds(10 * 1000000 / 9600);
    const int farEnd = socket_line(true);
    ASSERT_GE(farEnd, 0);
    out(UART_LCR, LCR_DLAB);
    out(UART_DLL, DIVISOR_9600);
    out(UART_DLM, 0);
    out(UART_LCR, LCR_WLEN8);
    const std::string bytes(COUNT, 'r');
    const auto sent = std::chrono::steady_clock::now();
    write_to(farEnd, bytes);
    pc_disable_interrupts();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((in(UART_LSR) & LSR_DR) == 0 && std::chrono::steady_clock::now() < deadline) {
    }
    std::string got(1, static_cast<char>(in(UART_RBR)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the processor pauses
    while (got.size() < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        if (in(UART_LSR) & LSR_DR) got += static_cast<char>(in(UART_RBR));
    }
    const auto elapsed = std::chrono::steady_clock::now() - sent;
    pc_enable_interrupts();
    EXPECT_EQ(got, bytes);
    EXPECT_GE(elapsed, COUNT * characterTime) << "faster than the wire";
    close(farEnd);
}

// The UART's side of a paced line, for a test that moves bytes itself.
struct PacedClient : LineClient {
    using Clock = std::chrono::steady_clock;
    void line_changed() override {}
    void line_modem_inputs(uint8_t) override {}
    void line_due(Clock::time_point end) override { due = std::min(due, end); }
    bool line_more_waiting() const override { return more; }
    Clock::time_point due = Clock::time_point::max();
    bool more = true;
};

// A paced send does not know how much of the message waits behind the
// byte it refuses, and the far side answers only after the last: a line
// that comes back late for the last few bytes holds every answer back.
// Called some characters before the end of a long message, the line asks
// to come back no later than SEND_LATE characters after its end. (Before,
// it came back a whole batch later: 48 characters at 115200.)
TEST(PacedSends, AMessagesLastBytesAreNotHeldBackForLong)
{
    using Clock = std::chrono::steady_clock;
    constexpr int COUNT = 200;
    constexpr int LOOK_BEFORE_END = 24;  // characters
    constexpr int SEND_LATE = 16;        // characters
    const auto characterTime = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(10.0 / 115200));
    bool looked = false;
    for (int attempt = 0; attempt < 20 && !looked; ++attempt) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        PacedClient client;
        StreamLine line(ends[0], StreamKind::SOCKET, true);
        line.line_start(client);
        line.line_configure(LineFormat{115200, 8, 1, 'n'});
        int left = COUNT;
        // A byte offered later than a character after the one before
        // starts a new chain: this attempt's ends are then not the line's.
        bool chained = true;
        // Moves what the line takes now, each byte offered as soon as the
        // one before moved, as the UART does; true once all have.
        const auto move = [&] {
            for (Clock::time_point sentAt = Clock::time_point::max();;) {
                client.more = left > 1;
                client.due = Clock::time_point::max();
                const Clock::time_point offered = Clock::now();
                if (!line.line_can_send()) return false;
                chained = chained && (sentAt == Clock::time_point::max() || offered - sentAt < characterTime / 2);
                line.line_send('s');
                sentAt = Clock::now();
                if (--left == 0) return true;
            }
        };
        move();
        // The first byte's end, as it was refused: the others follow at once.
        const Clock::time_point lastEnd = client.due + (COUNT - 1) * characterTime;
        bool tried = false;
        while (left > 0) {
            // Sleep until the line asks, once until before the end.
            const Clock::time_point look = lastEnd - LOOK_BEFORE_END * characterTime;
            const bool looking = !tried && client.due > look;
            tried = tried || looking;
            std::this_thread::sleep_until(looking ? look : client.due);
            if (move()) break;
            if (!looking || !client.more || !chained) continue;
            looked = true;
            EXPECT_LE(client.due, lastEnd + SEND_LATE * characterTime)
                << std::chrono::duration<double>(client.due - lastEnd) / characterTime
                << " characters after the end of the message";
        }
        close(ends[1]);
    }
    EXPECT_TRUE(looked) << "never looked before the end: the machine is too busy";
}

// The processor's writes at idle and the line's thread take turns at the
// socket: the peer reads slowly through small buffers, so many a write at
// idle is cut short and its rest left to the thread, and the processor
// idles again (woken by the byte the peer answers each read with) while
// the thread writes. Every byte still comes in order.
TEST_F(Lines, SocketLineKeepsOrderWhenTheSocketTakesPartOfAWrite)
{
    constexpr size_t TOTAL = 256 * 1024;
    constexpr size_t BURST = 700;
    constexpr int SMALL_BUFFER = 4096;
    const auto pattern = [](size_t i) { return static_cast<char>((i * 7) ^ (i >> 9)); };
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &SMALL_BUFFER, sizeof SMALL_BUFFER);
    setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &SMALL_BUFFER, sizeof SMALL_BUFFER);
    pc_emulator_attach_line(1, std::make_unique<StreamLine>(ends[0], StreamKind::SOCKET, false));
    out(UART_LCR, LCR_WLEN8);

    std::string got;
    std::thread peer([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char buffer[512];
        while (got.size() < TOTAL && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{ends[1], POLLIN, 0};
            if (poll(&readable, 1, 10) <= 0) continue;
            const ssize_t n = recv(ends[1], buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
            const char answer = 0;
            ::send(ends[1], &answer, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    for (size_t sent = 0; sent < TOTAL;) {
        for (size_t k = 0; k < BURST && sent < TOTAL; ++k, ++sent) {
            while ((in(UART_LSR) & LSR_THRE) == 0) pc_idle();
            out(UART_THR, static_cast<uint8_t>(pattern(sent)));
        }
        pc_idle();
    }
    peer.join();
    ASSERT_EQ(got.size(), TOTAL);
    size_t firstWrong = 0;
    while (firstWrong < TOTAL && got[firstWrong] == pattern(firstWrong)) ++firstWrong;
    EXPECT_EQ(firstWrong, TOTAL) << "the first byte out of order";
    close(ends[1]);
}

// Request and answer, as a stop-and-wait transfer goes: the processor
// reads the answer itself while it watches after sending, the line's
// thread whatever comes later (the peer sends each answer in two parts, a
// pause between), and the bytes come in order however the two take turns.
TEST_F(Lines, SocketLineKeepsOrderWhenTheProcessorReadsTheAnswer)
{
    constexpr int ROUNDS = 300;
    constexpr size_t ANSWER = 1500;
    const auto pattern = [](size_t i) { return static_cast<uint8_t>((i * 13) ^ (i >> 7)); };
    const int farEnd = socket_line(false);
    ASSERT_GE(farEnd, 0);

    std::thread peer([&] {
        std::vector<uint8_t> answer(ANSWER);
        size_t next = 0;
        for (int round = 0; round < ROUNDS; ++round) {
            uint8_t request = 0;
            if (recv(farEnd, &request, 1, 0) != 1) return;
            for (uint8_t& byte : answer) byte = pattern(next++);
            const size_t first = (static_cast<size_t>(round) * 97) % ANSWER;
            ::send(farEnd, answer.data(), first, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::microseconds(round % 3 * 60));
            ::send(farEnd, answer.data() + first, ANSWER - first, MSG_NOSIGNAL);
        }
    });
    size_t taken = 0;
    size_t firstWrong = SIZE_MAX;
    for (int round = 0; round < ROUNDS; ++round) {
        ASSERT_NE(in(UART_LSR) & LSR_THRE, 0);
        out(UART_THR, 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (taken < (round + 1) * ANSWER && std::chrono::steady_clock::now() < deadline) {
            if ((in(UART_LSR) & LSR_DR) == 0) {
                pc_idle();
                continue;
            }
            if (in(UART_RBR) != pattern(taken) && firstWrong == SIZE_MAX) firstWrong = taken;
            ++taken;
        }
        ASSERT_EQ(taken, (round + 1) * ANSWER);
    }
    peer.join();
    EXPECT_EQ(firstWrong, SIZE_MAX) << "the first byte out of order";
    close(farEnd);
}

// Once the processor has read an answer itself the line's thread stops
// polling the socket; bytes that come while the processor then never
// idles (it polls LSR) still arrive, through the thread's own looks.
TEST_F(Lines, SocketLineReadsWhileTheProcessorThatReadItselfNeverIdles)
{
    const int farEnd = socket_line(false);
    ASSERT_GE(farEnd, 0);
    std::thread peer([&] {
        uint8_t request = 0;
        for (const char* answer : {"quick", "later"}) {
            if (recv(farEnd, &request, 1, 0) != 1) return;
            if (answer[0] == 'l') std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::send(farEnd, answer, std::strlen(answer), MSG_NOSIGNAL);
        }
    });
    const auto take = [&](bool idling) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (got.size() < 5 && std::chrono::steady_clock::now() < deadline) {
            if (in(UART_LSR) & LSR_DR) {
                got += static_cast<char>(in(UART_RBR));
            } else if (idling) {
                pc_idle();
            }
        }
        return got;
    };
    out(UART_THR, 1);
    EXPECT_EQ(take(true), "quick");
    pc_disable_interrupts();
    out(UART_THR, 2);
    EXPECT_EQ(take(false), "later");
    pc_enable_interrupts();
    peer.join();
    close(farEnd);
}

TEST_F(Lines, OnlyThePortInUseIsOpened)
{
    test_set_setting("TOVREL_COM1", "loopback");
    for (const char* other : {"TOVREL_COM2", "TOVREL_COM3", "TOVREL_COM4"}) {
        test_set_setting(other, "/nonexistent/ttyUSB9");
    }
    LinkSettings settings = defaults();
    link_open(&settings);
    send("fine");
    EXPECT_EQ(receive(4), "fine");
    link_close();
    EXPECT_EQ(test_take_output(), "");
}

TEST_F(Lines, BackendsThatCannotOpenEndTheProgram)
{
    uint16_t closedPort = 0;
    const int bound = listener(closedPort);  // bound, not listening: connections are refused
    char regular[] = "/tmp/tovrel-not-a-tty-XXXXXX";
    const int file = mkstemp(regular);
    close(file);
    const std::string refused = "tcp:127.0.0.1:" + std::to_string(closedPort);

    struct Case {
        std::string setting;
        std::string reason;
    };
    for (const Case& c : {Case{"/nonexistent/ttyUSB9", "no such file or directory"},
                          Case{refused, "connection refused"},
                          Case{regular, "not a serial device"},
                          Case{"tcp:localhost", "expected tcp:HOST:PORT"},
                          Case{"tcp-listen:127.0.0.1:x", "expected tcp-listen:[HOST:]PORT"},
                          Case{"sim", "this program has no simulated AMIGA built in"}}) {
        SCOPED_TRACE(c.setting);
        test_fresh_machine();
        test_set_setting("TOVREL_COM1", c.setting);
        LinkSettings settings = defaults();
        try {
            link_open(&settings);
            ADD_FAILURE() << "link_open returned";
        } catch (const ExitCalled& exit) {
            EXPECT_EQ(exit.status, 1);
        }
        EXPECT_EQ(test_take_output(), "COM1 (TOVREL_COM1=" + c.setting + "): " + c.reason + "\n");
    }
    unlink(regular);
    close(bound);
}

TEST_F(Lines, MalformedSettingsAreRefused)
{
    struct Case {
        std::string setting;
        std::string reason;
    };
    for (const Case& c : {Case{"tcp:127.0.0.1:99999", "port 99999 is out of range (1 to 65535)"},
                          Case{"tcp:127.0.0.1:0", "port 0 is out of range (1 to 65535)"},
                          Case{"tcp-listen:70000", "port 70000 is out of range (0 to 65535)"},
                          Case{"tcp-listen:127.0.0.1:000000000065536", "port 000000000065536 is out of range (0 to 65535)"},
                          Case{"tcp:127.0.0.1:", "expected tcp:HOST:PORT"},
                          Case{"tcp:127.0.0.1:abc", "expected tcp:HOST:PORT"}}) {
        SCOPED_TRACE(c.setting);
        test_fresh_machine();
        test_set_setting("TOVREL_COM1", c.setting);
        LinkSettings settings = defaults();
        try {
            link_open(&settings);
            ADD_FAILURE() << "link_open returned";
        } catch (const ExitCalled& exit) {
            EXPECT_EQ(exit.status, 1);
        }
        EXPECT_EQ(test_take_output(), "COM1 (TOVREL_COM1=" + c.setting + "): " + c.reason + "\n");
    }

    for (const char* pace : {"abc", "2", "yes"}) {
        SCOPED_TRACE(pace);
        test_fresh_machine();
        test_set_setting("TOVREL_COM1", "loopback");
        test_set_setting("TOVREL_PACE", pace);
        LinkSettings settings = defaults();
        EXPECT_THROW(link_open(&settings), ExitCalled);
        EXPECT_EQ(test_take_output(), "TOVREL_PACE=" + std::string(pace) + ": expected 0 or 1\n");
    }
    for (const char* pace : {"", "0", "1"}) {
        SCOPED_TRACE(pace);
        test_fresh_machine();
        test_set_setting("TOVREL_COM1", "loopback");
        test_set_setting("TOVREL_PACE", pace);
        LinkSettings settings = defaults();
        link_open(&settings);
        link_close();
        EXPECT_EQ(test_take_output(), "");
    }
}

// Every byte the peer sent before it closed has been taken by the time
// the driver reads the line as closed; bytes sent meanwhile vanish; the line
// comes back once the peer listens again.
TEST_F(Lines, TcpPeerThatClosesIsSeenAfterItsLastBytesAndFoundAgain)
{
    uint16_t port = 0;
    int server = listener(port);
    ASSERT_EQ(listen(server, 1), 0);
    const std::string setting = "tcp:127.0.0.1:" + std::to_string(port);
    test_set_setting("TOVREL_COM1", setting);
    LinkSettings settings = defaults();
    link_open(&settings);
    int peer = accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_FALSE(link_line_closed());

    // Fewer than a receive queue holds: none may be pushed out while the
    // test does not read.
    std::string bytes;
    for (int i = 0; i < 7000; ++i) bytes += static_cast<char>(i * 7 + i / 256);
    write_to(peer, bytes);
    close(peer);
    // The line reads as closed only once every byte before it is taken.
    std::string got;
    ASSERT_TRUE(test_wait_for([&got] {
        got += queued();
        return link_line_closed();
    }));
    EXPECT_EQ(got, bytes);
    send("into the void");

    close(server);
    std::string reason;
    EXPECT_EQ(reopen(reason), LineReopen::FAILED);
    EXPECT_EQ(reason, setting + ": connection refused");
    EXPECT_TRUE(link_line_closed());

    server = listener(port);
    ASSERT_EQ(listen(server, 1), 0);
    EXPECT_NE(reopen(reason), LineReopen::FAILED) << reason;
    ASSERT_TRUE(test_wait_for([] { return !link_line_closed(); }));
    peer = accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    send("after");
    EXPECT_EQ(read_from(peer, 5), "after");
    write_to(peer, "back");
    EXPECT_EQ(receive(4), "back");
    EXPECT_EQ(reopen(reason), LineReopen::UP) << "a line that is up stays";
    send("same");
    EXPECT_EQ(read_from(peer, 4), "same");
    link_close();
    close(peer);
    close(server);
}

TEST_F(Lines, TcpListenWaitsForANewClientAfterTheFirstWent)
{
    test_set_setting("TOVREL_COM1", "tcp-listen:0");
    uint16_t port = 0;
    std::thread first([&port] {
        std::string printed;
        const std::string prefix = "Waiting for a connection on 127.0.0.1:";
        ASSERT_TRUE(wait_outside([&] { return (printed = test_output()).find("...\n") != std::string::npos; }));
        port = static_cast<uint16_t>(std::stoi(printed.substr(prefix.size())));
        const int fd = connect_to(port);
        write_to(fd, "one");
        close(fd);
    });
    LinkSettings settings = defaults();
    link_open(&settings);
    first.join();
    std::string got;
    ASSERT_TRUE(test_wait_for([&got] {
        got += queued();
        return link_line_closed();
    }));
    EXPECT_EQ(got, "one");

    std::string reason;
    EXPECT_EQ(reopen(reason), LineReopen::WAITING);
    EXPECT_EQ(reason, "waiting for a connection on 127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(link_line_closed());
    EXPECT_EQ(reopen(reason), LineReopen::WAITING) << "asked again, it still waits";

    const int second = connect_to(port);
    ASSERT_TRUE(test_wait_for([] { return !link_line_closed(); }));
    EXPECT_EQ(reopen(reason), LineReopen::UP);
    write_to(second, "two");
    EXPECT_EQ(receive(3), "two");
    send("ok");
    EXPECT_EQ(read_from(second, 2), "ok");
    link_close();
    close(second);
}

// A pseudo-terminal whose master closes: closed. Its slave's path goes
// with it, so opening it again fails, with the setting in the reason.
TEST_F(Lines, PseudoTerminalWhoseOtherEndClosesAndCannotBeOpenedAgain)
{
    int master = -1;
    int slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    close(slave);
    test_set_setting("TOVREL_COM1", name);
    LinkSettings settings = defaults();
    link_open(&settings);
    write_to(master, "abc");
    EXPECT_EQ(receive(3), "abc");
    EXPECT_FALSE(link_line_closed());

    close(master);
    ASSERT_TRUE(test_wait_for([] { return link_line_closed(); }));
    std::string reason;
    EXPECT_EQ(reopen(reason), LineReopen::FAILED);
    EXPECT_EQ(reason.rfind(std::string(name) + ": ", 0), 0u) << reason;
    EXPECT_TRUE(link_line_closed());
    link_close();
}

// The exclusive flag of a pseudo-terminal stays while its master is held,
// so a line that set it would shut out the next run of a non-root user: it
// is never set there, and cleared when the line closes.
TEST_F(Lines, PseudoTerminalIsLeftOpenToTheNextProgram)
{
    int master = -1;
    int slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    int exclusive = -1;
    ASSERT_EQ(ioctl(slave, TIOCGEXCL, &exclusive), 0);
    ASSERT_EQ(exclusive, 0);

    test_set_setting("TOVREL_COM1", name);
    LinkSettings settings = defaults();
    link_open(&settings);
    ASSERT_EQ(ioctl(slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "set while the line is open";
    ioctl(slave, TIOCEXCL);  // as an older run would have left it
    link_close();
    test_fresh_machine();  // the line closes
    ASSERT_EQ(ioctl(slave, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "left set after the line closed";

    test_set_setting("TOVREL_COM1", name);
    link_open(&settings);
    write_to(master, "again");
    EXPECT_EQ(receive(5), "again");
    link_close();
    close(slave);
    close(master);
}

}  // namespace
