/*
 * Sends the one-byte and one-exchange commands, each gated by command_begin except set_motor,
 * which leaves that to its caller.
 */
#include "transfer/control.h"

#include "transfer/protocol.h"

namespace {

inline constexpr uint8_t KO_BYTE = 3;
inline constexpr uint8_t QUIT_PARAMETER = 0;

} // namespace

bool send_ok()
{
    if (!command_begin(CommandKind::SINGLE_BYTE)) {
        return false;
    }
    send_byte(ACK);
    return true;
}

bool send_ko()
{
    if (!command_begin(CommandKind::SINGLE_BYTE)) {
        return false;
    }
    send_byte(KO_BYTE);
    return true;
}

// Calls no command_begin, since get_disk and send_disk use it to end a command they have already
// begun.
bool set_motor(int16_t on)
{
    return open_exchange(OP_MOTOR, static_cast<uint8_t>(on));
}

bool switch_motor(int16_t on)
{
    return command_begin(CommandKind::EXCHANGE) && set_motor(on);
}

bool quit_server()
{
    return command_begin(CommandKind::QUIT) && open_exchange(OP_QUIT, QUIT_PARAMETER);
}
