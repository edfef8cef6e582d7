#include "shell/startup.h"

#include "platform/console.h"
#include "platform/system.h"
#include "platform/text.h"
#include "serial/link.h"
#include "shell/command_loop.h"
#include "shell/commands.h"
#include "transfer/protocol.h"

namespace {

inline constexpr int16_t DEFAULT_PORT = 1;
inline constexpr int16_t DEFAULT_RATE = 7;
inline constexpr int16_t IRQ_FROM_PORT = 0;
inline constexpr int16_t DATA_BITS = 8;
inline constexpr int16_t NO_PARITY = 0;
inline constexpr int16_t STOP_BITS = 1;
inline constexpr int16_t LOWEST_RATE = 0;
inline constexpr int16_t EXIT_OK = 0;
inline constexpr int16_t EXIT_REFUSED_SETTING = 1;
inline constexpr int16_t EXIT_COMMAND_FAILED = 2;

LinkSettings linkSettings = {DEFAULT_PORT, IRQ_FROM_PORT, DEFAULT_RATE, DATA_BITS, NO_PARITY, STOP_BITS};

bool given(int16_t count, const char* const* args, int16_t index)
{
    return count > index && args[index][0] != '\0';
}

} // namespace

int16_t program_main(int16_t count, const char* const* args)
{
    console_write("Tovrel Transfer v1.00\r\n");
    console_write("--- IBM client --- (type \"Help\" for help)\r\n\n");

    linkSettings.port = given(count, args, 0) ? static_cast<int16_t>(text_decimal(args[0])) : DEFAULT_PORT;
    if (given(count, args, 1)) {
        // The typed rate number skips index 1 (150 bits per second).
        int16_t typed = static_cast<int16_t>(text_decimal(args[1]));
        linkSettings.rate = typed == 0 ? LOWEST_RATE : static_cast<int16_t>(typed + 1);
    } else {
        linkSettings.rate = DEFAULT_RATE;
    }

    if (!protocol_load_settings()) {
        system_exit(EXIT_REFUSED_SETTING);
    }
    int16_t refusal = link_open(&linkSettings);
    if (refusal != LINK_OPEN) {
        system_print(link_refusal_text(refusal));
        system_exit(EXIT_REFUSED_SETTING);
    }
    command_loop();
    link_close();
    return session_all_done() ? EXIT_OK : EXIT_COMMAND_FAILED;
}
