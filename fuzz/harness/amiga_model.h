// A model AMIGA server program and the line to it, standing in for the
// serial driver (serial/link.h). What the client sends reaches the model at
// once; what the model answers is in flight until pc_idle delivers it, a few
// bytes per idle, so bytes can still be on their way when the client moves
// on. Faults are placed by counting the bytes moved either way.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "harness/harness.h"

// The protocol's bytes, as the model reads them.
inline constexpr std::uint8_t ACK = 0;
inline constexpr std::uint8_t OP_READ_TRACK = 1;
inline constexpr std::uint8_t OP_MOTOR = 2;
inline constexpr std::uint8_t OP_QUIT = 3;
inline constexpr std::uint8_t OP_WRITE_TRACK = 4;
inline constexpr std::uint8_t OP_PUT_FILE = 5;
inline constexpr std::uint8_t OP_END_WRITE = 6;
inline constexpr std::uint8_t OP_GET_FILE = 7;
inline constexpr std::uint8_t OP_GET_ROM = 8;

inline constexpr std::size_t MODEL_TRACK_SIZE = 5632;
inline constexpr int MODEL_TRACKS = 160;
inline constexpr std::size_t MODEL_ROM_SIZE = 524288;
inline constexpr std::size_t MODEL_ROM_PART = 4096;

// One exchange the model served (a transfer once it is complete).
struct Served {
    std::uint8_t opcode = 0;
    std::uint8_t parameter = 0;
    std::string name;   // GET_FILE, PUT_FILE
    Bytes data;         // WRITE_TRACK's track, PUT_FILE's content
};

class AmigaModel {
public:
    Bytes disk;
    Bytes rom;
    std::vector<std::pair<std::string, Bytes>> files;   // by name as sent, matched without regard to case
    std::vector<Served> served;
    int junkBeforeAck = 0;
    bool quit = false;
    std::function<void(const Bytes&)> send;

    // Back in its command loop, as a restarted server program is.
    void restart();
    // A byte from the client.
    void take(std::uint8_t byte);
    const Bytes* find_file(const std::string& name) const;

private:
    void command_loop();
    void opcode(std::uint8_t op);
    void serve(std::uint8_t op, std::uint8_t parameter);
    void ack();
    void expect(std::size_t count, std::function<void(const Bytes&)> then);
    void await_ack(std::function<void()> then);
    void send_parts(const Bytes& data, std::size_t partSize, std::size_t offset);
    void take_parts(Served put, std::uint32_t remaining);

    std::size_t want_ = 0;
    Bytes got_;
    std::function<void(const Bytes&)> then_;
    std::function<void()> afterAck_;
    int junkNext_ = 1;
};

struct LineFaults {
    int bytesPerIdle = 64;
    long silentAfterSent = -1;   // the model's answers stop reaching the PC after this many
    long closeAt = -1;           // the line closes when this many bytes have moved
    long stopAt[2] = {-1, -1};   // an Escape is typed when this many bytes have moved
    bool reopenFails = false;
};

struct Line {
    AmigaModel model;
    LineFaults faults;
    std::deque<std::uint8_t> inFlight;
    std::deque<std::uint8_t> received;
    long moved = 0;
    long sentByModel = 0;
    bool closed = false;
    bool silenced = false;   // the silence fault has struck
    bool closedOnce = false;
    int reopens = 0;
};
Line& line_state();

// A fresh line to a model in its command loop with the given content.
void line_start(const LineFaults& faults, const Bytes& disk, const Bytes& rom,
                const std::vector<std::pair<std::string, Bytes>>& files);
// pc_idle's share: bytes in flight arrive.
void line_idle();
