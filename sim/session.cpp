/*
 * Plays the server's half of the link over one descriptor: a loop reads an opcode and a parameter,
 * hands them to the method for that exchange, and goes on until the client quits, the stream ends
 * or a requested fault cuts it short. The exchange methods share a few helpers for ACKs, blocks
 * and names, and it is in those helpers that most faults are injected, steered by counters that
 * live as long as the session. A helper that returns false means the link can no longer be used,
 * and the exchange must return false at once. Trouble with the disk or the files is written to the
 * log instead, and the exchange runs to its normal end so that both sides stay in step.
 */
#include "sim/session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sim/extension.h"
#include "sim/link_stream.h"
#include "sim/protocol.h"
#include "sim/state_files.h"

namespace {

using namespace sim;

constexpr std::uint32_t LARGEST_FILE = 0xffffffff;   // what 4 size bytes can announce
// Junk runs from 1 to 255 and leaves out 0, which the client would take for the ACK itself.
constexpr int JUNK_FIRST = 1;
constexpr int JUNK_LAST = 255;

// Shows the low eight bits as two digits: 10 becomes "0x0a".
std::string hex_byte(int value)
{
    static const char HEX[] = "0123456789abcdef";
    return std::string("0x") + HEX[(value >> 4) & 0xf] + HEX[value & 0xf];
}

// The state of one connection. The options, the state and the log are held by reference, so they
// must outlive the session.
class Session {
public:
    Session(int fd, const SimState& state, const SimOptions& options, SimLog& log)
        : link_(fd, options), state_(state), options_(options), log_(log)
    {
    }

    // Counts an exchange once it has been served in full; stray and unknown bytes do not count.
    // The two limits are tested before a byte is read, so a limit of 0 acts before the first
    // exchange, and where both limits are equal the drop wins.
    SessionEnd run()
    {
        log_.line("SESSION START");
        while (true) {
            if (options_.dropAfter >= 0 && exchanges_ >= options_.dropAfter) {
                return finish(SessionEnd::Dropped);
            }
            if (options_.silentAfter >= 0 && exchanges_ >= options_.silentAfter) {
                log_.line("SILENT");
                link_.drain();
                return finish(SessionEnd::Closed);
            }
            int opcode = next_byte();
            if (opcode < 0) {
                return finish(SessionEnd::Closed);
            }
            if (opcode == ACK) {
                log_.line("STRAY " + hex_byte(opcode));   // the client's `ok`
                continue;
            }
            // Opcodes of the extension are accepted once the question has been answered with an
            // offer. For an unknown opcode one byte is consumed, so the byte after it is taken as
            // the next opcode.
            if (opcode > OP_GET_ROM && !(extended_ && opcode <= OP_X_LAST)) {
                log_.line("UNKNOWN " + hex_byte(opcode));
                continue;
            }
            int parameter = link_.read_byte();
            if (parameter < 0) {
                return finish(SessionEnd::Closed);
            }
            if (opcode == OP_QUIT && parameter != 0) {
                // A lone 3 (the client's `ko`); the byte after it opens the next exchange.
                log_.line("STRAY " + hex_byte(opcode));
                // The byte has already been read to tell a quit from a lone 3, so it is kept for
                // next_byte. With 3, 1, 5 on the line, the 3 is logged as stray, and 1 and 5 are
                // then served as a read of track 5.
                pending_ = parameter;
                continue;
            }
            // Counts from 1 and includes the exchange now opening, so the default of -1 matches
            // nothing. The opcode and parameter have been taken by now, but no ACK has gone out.
            if (++opened_ == options_.dropBeforeAck) {
                return finish(SessionEnd::Dropped);
            }
            // False covers a closed stream, an idle limit and a requested drop alike; finish tells
            // them apart.
            if (!serve(opcode, parameter)) {
                return finish(SessionEnd::Closed);
            }
            if (opcode == OP_QUIT) {
                return finish(SessionEnd::Quit);
            }
            ++exchanges_;
        }
    }

private:
    // Turns a plain Closed into the real cause: a drop made inside a block comes first, then the
    // idle limit. NAMES is indexed by the enum value, so its order must follow SessionEnd.
    SessionEnd finish(SessionEnd end)
    {
        static const char* const NAMES[] = {"quit", "closed", "dropped", "idle"};
        if (end == SessionEnd::Closed && dropped_) {
            end = SessionEnd::Dropped;
        } else if (end == SessionEnd::Closed && link_.idle()) {
            end = SessionEnd::Idle;
        }
        if (end == SessionEnd::Dropped) {
            log_.line("DROP");
        }
        log_.line(std::string("SESSION END ") + NAMES[static_cast<int>(end)]);
        return end;
    }

    // Returns the byte put back by run before reading the link again. Bytes inside an exchange are
    // read straight from the link, which is sound because run empties pending_ before it serves
    // anything.
    int next_byte()
    {
        if (pending_ >= 0) {
            int byte = pending_;
            pending_ = -1;
            return byte;
        }
        return link_.read_byte();
    }

    bool serve(int opcode, int parameter)
    {
        tag_[0] = static_cast<std::uint8_t>(opcode);
        tag_[1] = static_cast<std::uint8_t>(parameter);
        switch (opcode) {
        case OP_READ_TRACK: return read_track(parameter);
        case OP_MOTOR: return motor(parameter);
        case OP_QUIT: return quit();
        case OP_WRITE_TRACK: return write_track(parameter);
        case OP_PUT_FILE: return put_file(parameter);
        case OP_END_WRITE: return end_write(parameter);
        case OP_GET_FILE: return get_file(parameter);
        case OP_GET_ROM: return get_rom(parameter);
        case OP_X_DRIVE: return x_drive(parameter);
        case OP_X_READ_TRACK: return x_read_track(parameter);
        case OP_X_WRITE_TRACK: return x_write_track(parameter);
        case OP_X_GET_FILE: return x_get_file(parameter);
        case OP_X_PUT_FILE: return x_put_file(parameter);
        case OP_X_GET_ROM: return x_get_rom(parameter);
        // An opcode without a case gets no answer, yet run counts it as an exchange because the
        // result is true.
        default: return true;
        }
    }

    // --- what the server sends and takes ---

    bool send_ack()
    {
        link_.delay();
        // Junk and ACK leave in one send. With a junk count of 3 the first ACK goes out as 1, 2,
        // 3, 0 and the second as 4, 5, 6, 0, since junkNext_ carries over.
        std::vector<std::uint8_t> bytes;
        for (int i = 0; i < options_.junkBeforeAck; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(junkNext_));
            junkNext_ = junkNext_ == JUNK_LAST ? JUNK_FIRST : junkNext_ + 1;
        }
        bytes.push_back(ACK);
        return link_.send(bytes.data(), bytes.size());
    }

    // A block of data; the --stall-in-block one stops half-way and the
    // server falls silent, the --drop-in-block one stops half-way and the
    // connection is closed.
    bool send_block(const std::uint8_t* data, std::size_t size)
    {
        // The bits are flipped in a copy, because the data belongs to the caller and is const
        // here.
        std::vector<std::uint8_t> noisy;
        if (options_.flipEvery > 0) {
            noisy.assign(data, data + size);
            flip(noisy.data(), size);
            data = noisy.data();
        }
        link_.delay();
        // Both counters move for a block sent, while a block taken moves blocks_ alone. After one
        // block taken and one sent, blocks_ is 2 and blocksSent_ is 1, so the two options can mean
        // different blocks by the same number. If both name this block, the drop wins.
        ++blocksSent_;
        if (++blocks_ == options_.dropInBlock) {
            link_.send(data, size / 2);
            // Tells finish that the server chose to end here, since the false returned below looks
            // the same as a closed stream.
            dropped_ = true;
            return false;
        }
        if (blocksSent_ == options_.stallInBlock) {
            link_.send(data, size / 2);
            log_.line("STALL");
            link_.drain();
            return false;
        }
        return link_.send(data, size);
    }

    // An ACK and the block it announces in one write, so that the client
    // finds them together; where a misbehaviour acts on either, apart.
    bool send_ack_and_block(const std::uint8_t* data, std::size_t size)
    {
        // The counters have not moved yet for this block, hence the + 1. The faults themselves are
        // left to send_ack and send_block, which do their own counting.
        if (options_.flipEvery > 0 || options_.delayMs > 0 || options_.junkBeforeAck > 0 || options_.trickleUs > 0 ||
            blocks_ + 1 == options_.dropInBlock || blocksSent_ + 1 == options_.stallInBlock) {
            return send_ack() && send_block(data, size);
        }
        // The joined write bypasses send_block, so the block is counted here; otherwise the stall
        // and drop options would hit a later block than the one asked for.
        ++blocksSent_;
        ++blocks_;
        std::vector<std::uint8_t> bytes;
        bytes.reserve(size + 1);
        bytes.push_back(ACK);
        bytes.insert(bytes.end(), data, data + size);
        flip(bytes.data() + 1, size);
        return link_.send(bytes.data(), bytes.size());
    }

    // Waits for the client's ACK; other bytes are dropped.
    bool wait_client_ack()
    {
        // A byte that is not an ACK is lost for good, even if it was meant as an opcode.
        while (true) {
            int byte = link_.read_byte();
            if (byte < 0) {
                return false;
            }
            if (byte == ACK) {
                return true;
            }
        }
    }

    // Fills the buffer completely or returns false, in which case the bytes that did arrive are
    // already in it. A size of 0 succeeds without reading.
    bool receive(std::uint8_t* buffer, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            int byte = link_.read_byte();
            if (byte < 0) {
                return false;
            }
            buffer[i] = static_cast<std::uint8_t>(byte);
        }
        return true;
    }

    // A block the client sends; the --drop-in-block one is taken half-way.
    bool receive_block(std::uint8_t* buffer, std::size_t size)
    {
        // For a full track of 5632 bytes the drop comes after 2816. The result of that partial
        // read does not matter, as the session ends either way.
        if (++blocks_ == options_.dropInBlock) {
            receive(buffer, size / 2);
            dropped_ = true;
            return false;
        }
        if (!receive(buffer, size)) {
            return false;
        }
        // Flipped after the whole block has arrived, so the caller stores the damaged bytes as if
        // the line had altered them.
        flip(buffer, size);
        return true;
    }

    // The length is the parameter byte, so a name has at most 255 bytes. Length 0 reads nothing
    // and gives an empty name, which remote_name_parse later refuses.
    bool receive_name(int length, std::string& name)
    {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
        if (!receive(bytes.data(), bytes.size())) {
            return false;
        }
        name.assign(bytes.begin(), bytes.end());
        return true;
    }

    // --- the exchanges ---

    bool read_track(int track)
    {
        std::vector<std::uint8_t> buffer(TRACK_SIZE, 0);
        if (track < TRACK_COUNT) {
            std::uint16_t code = 0;
            const std::uint32_t bad = read_disk(track, buffer.data(), code);
            log_.line("READ_TRACK " + std::to_string(track) + unreadable_text(bad, code));
        } else {
            // No such track: answer with zeros so that the client is not left waiting.
            log_.line("READ_TRACK " + std::to_string(track) + " out of range");
        }
        return send_ack_and_block(buffer.data(), buffer.size()) && wait_client_ack();
    }

    // The block is taken whole before the track number or the disk is looked at, so that its bytes
    // are not mistaken for opcodes. The closing ACK is sent even when nothing was stored; the log
    // line alone tells the difference.
    bool write_track(int track)
    {
        std::vector<std::uint8_t> buffer(TRACK_SIZE);
        if (!send_ack() || !receive_block(buffer.data(), buffer.size())) {
            return false;
        }
        std::string line = "WRITE_TRACK " + std::to_string(track);
        std::string error;
        if (track >= TRACK_COUNT) {
            line += " out of range";
        } else if (options_.noDisk || options_.writeProtected) {
            line += options_.noDisk ? " not written: no disk" : " not written: write-protected";
        } else if (!state_.write_track(track, buffer.data(), error)) {
            line += " not written: " + error;
        }
        log_.line(line);
        return send_ack();
    }

    // There is nothing left to store here, because write_track has written its block to the image
    // before its last ACK.
    bool end_write(int parameter)
    {
        log_.line("END_WRITE " + std::to_string(parameter));
        return send_ack();
    }

    bool motor(int parameter)
    {
        // Any value but 0 switches the motor, and the drive's light, on.
        log_.line("MOTOR " + std::to_string(parameter));
        return send_ack();
    }

    bool quit()
    {
        log_.line("QUIT");
        return send_ack();
    }

    bool get_rom(int parameter)
    {
        log_.line(parameter == 0 ? std::string("GET_ROM") : "GET_ROM " + std::to_string(parameter));
        // The whole ROM is read before the ACK, so the 128 parts of 4096 bytes come from memory
        // and file access cannot hold up the transfer between them.
        std::vector<std::uint8_t> rom(ROM_SIZE);
        state_.read_rom(rom.data());
        if (!send_ack()) {
            return false;
        }
        for (int part = 0; part < ROM_PART_COUNT; ++part) {
            if (!send_block(rom.data() + part * ROM_PART_SIZE, ROM_PART_SIZE) || !wait_client_ack()) {
                return false;
            }
        }
        return true;
    }

    bool get_file(int length)
    {
        std::string name;
        if (!send_ack() || !receive_name(length, name)) {
            return false;
        }
        // This name asks for the extension instead of a file. With seedOnly it falls through and
        // is looked up like any other name.
        if (name == QUESTION_NAME && !options_.seedOnly) {
            return offer();
        }
        std::uint32_t size = 0;
        std::string line = "GET_FILE " + sim_quote_name(name);
        std::string reason;
        SimFd file = state_.open_file(name, reason);
        std::uint64_t found = 0;
        if (!file.valid()) {
            line += reason.empty() ? " not found" : " not found: " + reason;
        } else if (!sim_regular_size(file.get(), found) || found > LARGEST_FILE) {
            line += " not found: too large";
            // Closes the file and leaves the size at 0, so the client sees the same answer as for
            // a missing file.
            file.reset();
        } else {
            size = static_cast<std::uint32_t>(found);
            line += " " + std::to_string(size) + " bytes";
        }
        log_.line(line);
        return send_file(file.get(), size);
    }

    // The size (0 when there is no file), then the blocks, each acknowledged.
    bool send_file(int fd, std::uint32_t size)
    {
        // Most significant byte first: a size of 5633 goes out as 0, 0, 0x16, 0x01.
        const std::uint8_t sizeBytes[FILE_SIZE_BYTES] = {
            static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
            static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
        if (!send_ack() || !link_.send(sizeBytes, sizeof sizeBytes) || !wait_client_ack()) {
            return false;
        }
        // Each part after the first is read while the client takes the one before.
        std::vector<std::uint8_t> block(TRACK_SIZE);
        std::vector<std::uint8_t> ahead(TRACK_SIZE);
        std::uint64_t offset = 0;
        // With size 0 this returns 0 without touching fd, which may be -1, and the loop below is
        // not entered.
        std::size_t part = read_part(fd, size, offset, block);
        while (offset < size) {
            if (!send_block(block.data(), part)) {
                return false;
            }
            // For 6000 bytes, 5632 are sent from offset 0 while the 368 at offset 5632 are read
            // ahead; on the next pass the read at 6000 finds nothing and the loop ends.
            const std::uint64_t following = offset + part;
            const std::size_t next = read_part(fd, size, following, ahead);
            if (!wait_client_ack()) {
                return false;
            }
            // Swapping moves no data: the part read ahead becomes the one to send, and the buffer
            // just acknowledged is free for the next read.
            block.swap(ahead);
            offset = following;
            part = next;
        }
        return true;
    }

    // The part of the file at `offset` (none at its end); a file that shrank
    // meanwhile is sent padded with 0, as announced.
    static std::size_t read_part(int fd, std::uint32_t size, std::uint64_t offset, std::vector<std::uint8_t>& block)
    {
        if (offset >= size) {
            return 0;
        }
        const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(TRACK_SIZE, size - offset));
        std::size_t done = 0;
        while (done < part) {
            long got = sim_read_at(fd, block.data() + done, part - done, offset + done);
            if (got <= 0) {
                // An end of file and a read error both stop here, and the fill below makes up the
                // missing bytes.
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        std::fill(block.begin() + static_cast<std::ptrdiff_t>(done), block.begin() + static_cast<std::ptrdiff_t>(part), 0);
        return part;
    }

    // The client sends four size bytes, then the name, then the blocks. When the file cannot be
    // stored, the blocks are still taken and acknowledged, and the reason ends up in the log line.
    bool put_file(int length)
    {
        std::uint8_t sizeBytes[FILE_SIZE_BYTES];
        std::string name;
        if (!send_ack() || !receive(sizeBytes, sizeof sizeBytes) || !receive_name(length, name)) {
            return false;
        }
        // The bytes are widened to 32 unsigned bits before the shift; as plain int, a first byte
        // of 128 or more would shift into the sign bit.
        std::uint32_t size = std::uint32_t(sizeBytes[0]) << 24 | std::uint32_t(sizeBytes[1]) << 16 |
                             std::uint32_t(sizeBytes[2]) << 8 | sizeBytes[3];
        Upload upload;
        upload.line = "PUT_FILE " + sim_quote_name(name) + " " + std::to_string(size) + " bytes";
        switch (state_.place_file(name, upload.directory, upload.entry, upload.error)) {
        case SimState::Placement::Placed: upload.start(); break;
        case SimState::Placement::Refused: upload.refused = true; break;
        // place_file has set upload.error and no file is open, so each write does nothing and
        // commit reports the error.
        case SimState::Placement::Failed: break;
        }
        // No block follows an empty file, so the one ACK sent here also confirms that the upload
        // is finished.
        if (size == 0) {
            upload.commit();
            log_.line(upload.line);
            return send_ack();
        }
        if (!send_ack()) {
            upload.abandon();
            return false;
        }
        std::vector<std::uint8_t> block(TRACK_SIZE);
        std::uint64_t remaining = size;
        while (remaining > 0) {
            std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(TRACK_SIZE, remaining));
            if (!receive_block(block.data(), part)) {
                upload.abandon();
                return false;
            }
            remaining -= part;
            if (remaining == 0) {
                // The last block is written and the file renamed before its ACK, unlike the blocks
                // before it. A client that has this ACK can ask for the file straight away.
                upload.write(block.data(), part);
                upload.commit();
                log_.line(upload.line);
                return send_ack();
            }
            // The client sends the next block while this one is written.
            if (!send_ack()) {
                upload.abandon();
                return false;
            }
            upload.write(block.data(), part);
        }
        return true;
    }

    // A file being put: written under a temporary name beside its place and
    // renamed over it only when complete, so a broken transfer loses nothing.
    struct Upload {
        std::string line;
        // The directory that holds both names below. It is kept open until the upload is over,
        // because the rename and the removal work relative to it.
        SimFd directory;
        std::string entry;
        std::string temporary;
        std::string error;
        bool refused = false;
        // A plain descriptor and not a SimFd, because commit needs to know whether the close
        // succeeded.
        int fd = -1;

        // Runs before the members are destroyed, so directory is still open when the temporary is
        // removed.
        ~Upload() { abandon(); }

        void start()
        {
            fd = sim_make_put_temporary(directory.get(), temporary);
            if (fd < 0) {
                // After a failure this holds the last name tried, which may belong to another put;
                // clearing it keeps abandon from removing that file.
                temporary.clear();
                fail();
            } else {
                sim_set_stored_mode(fd);
            }
        }

        // Must follow the failed call directly, since it reads errno. The first error is kept, and
        // abandon comes last because its own calls may change errno.
        void fail()
        {
            if (error.empty()) {
                error = std::strerror(errno);
            }
            abandon();
        }

        void write(const std::uint8_t* data, std::size_t size)
        {
            // Loops because a write may take fewer bytes than offered. Once fail has set fd to -1,
            // the later blocks of the upload are skipped here.
            while (fd >= 0 && size > 0) {
                long written = sim_write(fd, data, size);
                if (written <= 0) {
                    fail();
                    return;
                }
                data += written;
                size -= static_cast<std::size_t>(written);
            }
        }

        void commit()
        {
            if (refused) {
                line += " refused";
                return;
            }
            if (fd >= 0) {
                bool closed = sim_close(fd);
                // Cleared before fail can run, so that abandon does not close the descriptor a
                // second time but still removes the temporary.
                fd = -1;
                if (!closed) {
                    fail();
                } else if (!sim_store_put(directory.get(), temporary, entry)) {
                    temporary.clear();   // gone already
                    fail();
                }
                // The temporary no longer exists under this name, so the destructor must find
                // nothing to drop.
                temporary.clear();
            }
            if (!error.empty()) {
                line += " not stored: " + error;
            }
        }

        // May be called repeatedly: both halves reset what they release, so the destructor does
        // nothing after a commit or an earlier abandon.
        void abandon()
        {
            if (fd >= 0) {
                sim_close(fd);
                fd = -1;
            }
            if (!temporary.empty()) {
                sim_drop_put(directory.get(), temporary);
                temporary.clear();
            }
        }
    };

#include "sim/session_extended.inc"

    LinkStream link_;
    const SimState& state_;
    const SimOptions& options_;
    SimLog& log_;
    // Exchanges served to their end, while opened_ also counts the one in progress.
    long exchanges_ = 0;
    long blocksSent_ = 0;   // blocks sent, for --stall-in-block
    long blocks_ = 0;       // blocks sent and taken, for --drop-in-block
    long opened_ = 0;       // exchanges begun, for --drop-before-ack
    bool dropped_ = false;
    // A byte read too early by run, or -1 for none.
    int pending_ = -1;
    int junkNext_ = JUNK_FIRST;
    bool extended_ = false;     // the question was answered with the record
    long flipCount_ = 0;        // block bytes counted for --flip-every
    long flips_ = 0;
};

}  // namespace

// Builds a new Session per call, so the counters, the junk sequence and the agreed extension start
// afresh with every connection.
SessionEnd sim_serve_session(int fd, const SimState& state, const SimOptions& options, SimLog& log)
{
    Session session(fd, state, options, log);
    return session.run();
}
