/*
 * Stands in for the AMIGA and the serial line in memory. Each byte given to link_send goes
 * straight into the model's state machine, whose answers queue in inFlight until line_idle moves
 * them to received, where link_receive and link_receive_block find them. Bytes moving in either
 * direction advance one counter, which decides when the break and close faults strike. All of it
 * shares the one global Line, and line_start must run first because it installs the model's send
 * function.
 */
#include "harness/amiga_model.h"

#include <algorithm>
#include <cstring>

#include "serial/link.h"

namespace {

constexpr std::size_t SIZE_BYTES = 4;

Line line;

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(const std::string& a, const std::string& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// One byte has moved on the line: the faults placed there strike.
void count_move()
{
    // Counted before the comparisons, so a stop or close at 1 strikes on the first byte; 0 never
    // matches and a negative value turns the fault off.
    ++line.moved;
    for (long& stop : line.faults.stopAt) {
        if (stop >= 0 && line.moved == stop) {
            ++console_state().breaksTyped;
        }
    }
    // Answers still in flight are lost, but bytes already in received stay readable. Since moved
    // keeps counting across a reopen, closeAt strikes at most once per line_start.
    if (!line.closed && line.faults.closeAt >= 0 && line.moved == line.faults.closeAt) {
        line.closed = true;
        line.closedOnce = true;
        line.inFlight.clear();
    }
}

}  // namespace

// --- the model ---

void AmigaModel::restart()
{
    // Abandons a half-finished exchange; disk, files and served keep what they hold.
    quit = false;
    afterAck_ = nullptr;
    command_loop();
}

const Bytes* AmigaModel::find_file(const std::string& name) const
{
    for (const auto& [fileName, content] : files) {
        if (same_name(fileName, name)) {
            return &content;
        }
    }
    return nullptr;
}

void AmigaModel::take(std::uint8_t byte)
{
    if (quit) {
        return;
    }
    // While an acknowledgement is awaited, other bytes are dropped rather than collected.
    if (afterAck_) {
        if (byte == ACK) {
            // Moved out and cleared before the call, because the continuation may itself call
            // await_ack, as send_parts does for its next part.
            std::function<void()> then = std::move(afterAck_);
            afterAck_ = nullptr;
            then();
        }
        return;
    }
    got_.push_back(byte);
    if (got_.size() == want_) {
        Bytes bytes = std::move(got_);
        got_.clear();
        // The callback usually calls expect, which assigns then_; running it from a local keeps it
        // from being destroyed while it executes.
        std::function<void(const Bytes&)> then = std::move(then_);
        then(bytes);
    }
}

void AmigaModel::expect(std::size_t count, std::function<void(const Bytes&)> then)
{
    got_.clear();
    // take compares sizes only after adding a byte, so a count of 0 would never match there. A
    // GET_FILE with an empty name comes this way.
    if (count == 0) {
        then(Bytes{});
        return;
    }
    want_ = count;
    then_ = std::move(then);
}

void AmigaModel::await_ack(std::function<void()> then)
{
    afterAck_ = std::move(then);
}

void AmigaModel::ack()
{
    Bytes bytes;
    for (int i = 0; i < junkBeforeAck; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(junkNext_));
        // The junk value carries on from one acknowledgement to the next and wraps from 255 to 1,
        // skipping 0.
        junkNext_ = junkNext_ == 255 ? 1 : junkNext_ + 1;
    }
    bytes.push_back(ACK);
    send(bytes);
}

void AmigaModel::command_loop()
{
    expect(1, [this](const Bytes& b) { opcode(b[0]); });
}

// A stray ACK or an unknown byte is dropped; a lone 3 (`ko`) leaves the
// byte after it to open the next exchange.
void AmigaModel::opcode(std::uint8_t op)
{
    if (op == ACK || op > OP_GET_ROM) {
        command_loop();
        return;
    }
    expect(1, [this, op](const Bytes& b) {
        if (op == OP_QUIT && b[0] != 0) {
            opcode(b[0]);
            return;
        }
        serve(op, b[0]);
    });
}

// Sends one part per ACK: 10 bytes in parts of 4 go as 4, 4 and 2, and the ACK of the last part
// returns to the command loop. The pending callback holds data by reference, so it must outlive
// the exchange; hence the static buffers in serve.
void AmigaModel::send_parts(const Bytes& data, std::size_t partSize, std::size_t offset)
{
    if (offset >= data.size()) {
        command_loop();
        return;
    }
    std::size_t part = std::min(partSize, data.size() - offset);
    send(Bytes(data.begin() + static_cast<long>(offset), data.begin() + static_cast<long>(offset + part)));
    await_ack([this, &data, partSize, offset, part] { send_parts(data, partSize, offset + part); });
}

// Collects a file part by part, acknowledging each one; MODEL_TRACK_SIZE + 1 bytes take two parts,
// the second of one byte. The file is stored before the final ACK goes out, and a transfer broken
// off earlier leaves neither file nor record.
void AmigaModel::take_parts(Served put, std::uint32_t remaining)
{
    std::size_t part = std::min<std::size_t>(MODEL_TRACK_SIZE, remaining);
    expect(part, [this, put, remaining, part](const Bytes& b) mutable {
        put.data.insert(put.data.end(), b.begin(), b.end());
        std::uint32_t left = remaining - static_cast<std::uint32_t>(part);
        if (left == 0) {
            served.push_back(put);
            files.emplace_back(put.name, put.data);
            // The newest file of a name wins.
            std::rotate(files.begin(), files.end() - 1, files.end());
        }
        ack();
        if (left == 0) {
            command_loop();
        } else {
            take_parts(std::move(put), left);
        }
    });
}

void AmigaModel::serve(std::uint8_t op, std::uint8_t parameter)
{
    Served record{op, parameter, "", {}};
    switch (op) {
    case OP_READ_TRACK: {
        served.push_back(record);
        ack();
        static Bytes track;
        track.assign(MODEL_TRACK_SIZE, 0);
        // A track beyond the disk is answered with zeros, at full length.
        if (parameter < MODEL_TRACKS) {
            std::memcpy(track.data(), disk.data() + parameter * MODEL_TRACK_SIZE, MODEL_TRACK_SIZE);
        }
        send_parts(track, MODEL_TRACK_SIZE, 0);
        return;
    }
    case OP_MOTOR:
    case OP_END_WRITE:
        served.push_back(record);
        ack();
        command_loop();
        return;
    case OP_QUIT:
        served.push_back(record);
        ack();
        quit = true;
        return;
    case OP_WRITE_TRACK:
        ack();
        expect(MODEL_TRACK_SIZE, [this, record](const Bytes& b) mutable {
            // Data for a track beyond the disk is recorded and acknowledged, but the disk stays
            // unchanged.
            if (record.parameter < MODEL_TRACKS) {
                std::copy(b.begin(), b.end(), disk.begin() + record.parameter * static_cast<long>(MODEL_TRACK_SIZE));
            }
            record.data = b;
            served.push_back(record);
            ack();
            command_loop();
        });
        return;
    case OP_PUT_FILE:
        ack();
        expect(SIZE_BYTES + parameter, [this, record](const Bytes& b) mutable {
            // The size comes high byte first, so 0, 0, 1, 2 means 258; the name follows it,
            // parameter bytes long.
            std::uint32_t size = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
            record.name.assign(b.begin() + SIZE_BYTES, b.end());
            // An empty file has no parts, so the ACK of the header is the last one.
            if (size == 0) {
                served.push_back(record);
                files.insert(files.begin(), {record.name, {}});
                ack();
                command_loop();
                return;
            }
            ack();
            take_parts(std::move(record), size);
        });
        return;
    case OP_GET_FILE:
        ack();
        expect(parameter, [this, record](const Bytes& b) mutable {
            record.name.assign(b.begin(), b.end());
            served.push_back(record);
            static Bytes content;
            const Bytes* found = find_file(record.name);
            // A missing file is answered like an empty one: size 0, then no parts once the host
            // acknowledges the size.
            content = found != nullptr ? *found : Bytes{};
            std::uint32_t size = static_cast<std::uint32_t>(content.size());
            ack();
            send(Bytes{static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                       static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
            await_ack([this] { send_parts(content, MODEL_TRACK_SIZE, 0); });
        });
        return;
    case OP_GET_ROM:
        served.push_back(record);
        ack();
        send_parts(rom, MODEL_ROM_PART, 0);
        return;
    default:
        command_loop();
    }
}

// --- the line ---

Line& line_state()
{
    return line;
}

void line_start(const LineFaults& faults, const Bytes& disk, const Bytes& rom,
                const std::vector<std::pair<std::string, Bytes>>& files)
{
    line.model.disk = disk;
    line.model.rom = rom;
    line.model.files = files;
    line.model.served.clear();
    line.faults = faults;
    line.inFlight.clear();
    line.received.clear();
    line.moved = 0;
    line.sentByModel = 0;
    line.closed = false;
    line.silenced = false;
    line.closedOnce = false;
    line.reopens = 0;
    line.model.send = [](const Bytes& bytes) {
        for (std::uint8_t byte : bytes) {
            if (line.closed) {
                return;
            }
            // With a limit of 3, three bytes pass and the fourth sets silenced. The model still
            // takes input after that, and a reopen does not reset the count.
            if (line.faults.silentAfterSent >= 0 && line.sentByModel >= line.faults.silentAfterSent) {
                line.silenced = true;
                return;
            }
            ++line.sentByModel;
            line.inFlight.push_back(byte);
        }
    };
    line.model.restart();
}

void line_idle()
{
    // The queue is tested again for each byte, since count_move may close the line and empty it.
    for (int i = 0; i < line.faults.bytesPerIdle && !line.inFlight.empty(); ++i) {
        line.received.push_back(line.inFlight.front());
        line.inFlight.pop_front();
        count_move();
    }
}

// --- serial/link.h ---

int16_t link_open(LinkSettings*)
{
    return LINK_OPEN;
}

const char* link_refusal_text(int16_t)
{
    return "";
}

void link_close()
{
}

void link_reset_input()
{
    // Answers still in flight are kept and arrive with later idle calls.
    line.received.clear();
}

uint16_t link_overruns()
{
    return 0;
}

// The model takes every byte at once.
uint16_t link_send_pending()
{
    return 0;
}

bool link_sent_all()
{
    return true;
}

void link_send(int16_t value)
{
    if (line.closed) {
        return;
    }
    count_move();
    // The byte that triggers the close is itself lost: count_move has just closed the line, so the
    // model never sees it.
    if (!line.closed) {
        line.model.take(static_cast<std::uint8_t>(value));
    }
}

int16_t link_receive()
{
    if (line.received.empty()) {
        // Bytes are returned as 0 to 255, so -1 can only mean that nothing has arrived.
        return -1;
    }
    std::uint8_t byte = line.received.front();
    line.received.pop_front();
    return byte;
}

void link_send_block(const uint8_t* bytes, uint16_t size)
{
    for (uint16_t i = 0; i < size; ++i) {
        link_send(bytes[i]);
    }
}

uint16_t link_receive_block(uint8_t* buffer, uint16_t size)
{
    uint16_t taken = 0;
    while (taken < size && !line.received.empty()) {
        buffer[taken++] = line.received.front();
        line.received.pop_front();
    }
    return taken;
}

void link_interrupt()
{
}

bool link_line_closed()
{
    return line.closed;
}

LineReopen link_line_reopen(char* reason, uint16_t size)
{
    // Unread and undelivered bytes are discarded even when the line turns out to be up.
    line.received.clear();
    line.inFlight.clear();
    if (!line.closed) {
        reason[0] = '\0';
        return LineReopen::UP;
    }
    if (line.faults.reopenFails) {
        std::strncpy(reason, "the model line stays closed", size - 1);
        reason[size - 1] = '\0';
        return LineReopen::FAILED;
    }
    ++line.reopens;
    line.closed = false;
    reason[0] = '\0';
    // The model waits for a new opcode after a reopen, whatever exchange the close cut short.
    line.model.restart();
    return LineReopen::UP;
}
