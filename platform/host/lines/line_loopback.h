// A line whose far end sends every byte straight back, in memory.
#pragma once

#include "platform/host/lines/line.h"
#include "platform/host/lines/line_stream.h"

class LoopbackLine : public Line {
public:
    LoopbackLine();
    void line_start(LineClient&) override {}
    bool line_can_send() override { return echo.room() > 0; }
    void line_send(uint8_t byte) override { echo.push(byte); }
    bool line_can_receive() override { return !echo.empty(); }
    uint8_t line_receive() override { return echo.pop(); }

private:
    ByteRing echo;
};
