// A line driven by hand, for tests: the test puts bytes on the receive side,
// takes what the UART transmitted, and can hold the transmitter (THR then
// stays full, as on a line that has not finished the previous byte).
// Attach with pc_emulator_attach_line; keep the pointer for the calls below,
// which may come from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/host/lines/line.h"

class ManualLine : public Line {
public:
    void line_start(LineClient& newClient) override;
    bool line_can_send() override;
    void line_send(uint8_t byte) override;
    bool line_can_receive() override;
    uint8_t line_receive() override;
    void line_configure(const LineFormat& format) override;
    void line_modem(bool dtr, bool rts, bool) override;

    void manual_receive(const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> manual_take_sent();
    void manual_hold(bool hold);
    void manual_modem_inputs(uint8_t inputs);
    size_t manual_waiting();

    struct Modem {
        bool dtr;
        bool rts;
    };
    Modem manual_modem();
    LineFormat manual_format();

private:
    std::mutex lock;
    LineClient* client = nullptr;
    std::deque<uint8_t> incoming;
    std::vector<uint8_t> sent;
    bool held = false;
    Modem modem{false, false};
    LineFormat lastFormat{};
};
