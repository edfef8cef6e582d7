#include "transfer/control.h"

#include "transfer/protocol.h"

namespace {

inline constexpr uint8_t KO_BYTE = 3;
inline constexpr uint8_t QUIT_PARAMETER = 0;

} // namespace

void send_ok()
{
    send_byte(ACK);
}

void send_ko()
{
    send_byte(KO_BYTE);
}

bool set_motor(int16_t on)
{
    return open_exchange(OP_MOTOR, static_cast<uint8_t>(on));
}

bool quit_server()
{
    return open_exchange(OP_QUIT, QUIT_PARAMETER);
}
