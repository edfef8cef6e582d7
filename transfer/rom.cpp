/*
 * Copies the AMIGA's ROM into a PC file in fixed-size parts, over the plain byte protocol or, when
 * link_extended() holds, over frames. The target is opened before the AMIGA is asked for anything,
 * each part passes through trackBuffer to the file, and fetch_commit comes only once the whole
 * exchange has ended. A failed opening or a failed receive goes to fetch_abandon; the other early
 * ends after that go to fetch_discard.
 */
#include "transfer/rom.h"

#include "platform/console.h"
#include "platform/files.h"
#include "transfer/extension.h"
#include "transfer/extension_files.h"
#include "transfer/fetch_target.h"
#include "transfer/protocol.h"

namespace {

inline constexpr uint8_t GET_ROM_PARAMETER = 0;
// The cast widens before the multiplication: 128 * 4096 is 524288, which 16 bits cannot hold.
inline constexpr uint32_t ROM_SIZE = static_cast<uint32_t>(ROM_PART_COUNT) * ROM_PART_SIZE;

} // namespace

bool get_rom(const char* name)
{
    FetchTarget target;
    if (!fetch_open(target, name, false)) {
        return false;
    }
    if (!command_begin(CommandKind::EXCHANGE)) {
        fetch_discard(target);
        return false;
    }
    exchange_left(ROM_SIZE);
    if (link_extended() ? !x_get_rom_open() : !open_exchange(OP_GET_ROM, GET_ROM_PARAMETER)) {
        fetch_abandon(target);
        return false;
    }
    // Every part is taken and acknowledged even after a failed write or a
    // stop, so the server program ends its exchange in step.
    bool writeFailed = false;
    int32_t stored = 0;
    for (int16_t part = 0; part < ROM_PART_COUNT; ++part) {
        // The part about to be received still counts as left: 524288 bytes at part 0, 4096 at part
        // 127.
        exchange_left(static_cast<uint32_t>(ROM_PART_COUNT - part) * ROM_PART_SIZE);
        console_progress(stored, static_cast<int32_t>(ROM_SIZE));
        if (!stop_requested() && !writeFailed) {
            console_format("Reading ROM part %d of 127...\r", part);
        }
        if (link_extended()) {
            const FrameEnd end = frame_receive(trackBuffer, ROM_PART_SIZE, static_cast<uint8_t>(part));
            if (end == FrameEnd::FAILED) {
                fetch_abandon(target);
                return false;
            }
            if (end == FrameEnd::GAVE_UP) {
                console_format("ROM part %d was damaged on the line 5 times: not read.\r\n", part);
                x_file_end(false);
                fetch_discard(target);
                fetch_say_kept(target);
                extension_say_resends();
                return false;
            }
        } else if (!receive_block(trackBuffer, ROM_PART_SIZE)) {
            fetch_abandon(target);
            return false;
        }
        // stored grows only by whole parts written, so after a stop or a failed write the progress
        // stands still while the remaining parts are received and dropped.
        if (!writeFailed && !stop_requested()) {
            if (file_write(target.file, trackBuffer, ROM_PART_SIZE) == ROM_PART_SIZE) {
                stored += ROM_PART_SIZE;
            } else {
                writeFailed = true;
                fetch_say_dropping();
            }
        }
        if (!link_extended()) {
            send_byte(ACK);
        }
    }
    if (link_extended() && !x_file_end(false)) {
        fetch_discard(target);
        fetch_say_kept(target);
        return false;
    }
    // A stop seen as late as after the last part still discards the file, and it takes precedence
    // over a failed write in what is reported.
    if (stop_requested() || writeFailed) {
        fetch_discard(target);
        if (stop_requested()) {
            stop_finished();
        } else {
            fetch_write_failed();
        }
        fetch_say_kept(target);
        return false;
    }
    if (!fetch_commit(target)) {
        return false;
    }
    console_write("All done.                     \r\n");
    if (link_extended()) {
        extension_say_resends();
    }
    return true;
}
