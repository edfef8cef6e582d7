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
inline constexpr int16_t REFUSED_PORT = 0;
inline constexpr int16_t REFUSED_RATE = -1;
inline constexpr int16_t EXIT_OK = 0;
inline constexpr int16_t EXIT_REFUSED_SETTING = 1;
inline constexpr int16_t EXIT_COMMAND_FAILED = 2;

LinkSettings linkSettings = {DEFAULT_PORT, IRQ_FROM_PORT, DEFAULT_RATE, DATA_BITS, NO_PARITY, STOP_BITS};

bool given(int16_t count, const char* const* args, int16_t index)
{
    return count > index && args[index][0] != '\0';
}

// The typed port; a word that is no whole number within 16 bits becomes a
// port that link_open refuses with its own line.
int16_t port_from(const char* word)
{
    int32_t typed = 0;
    if (!text_number(word, INT16_MIN, INT16_MAX, typed)) {
        return REFUSED_PORT;
    }
    return static_cast<int16_t>(typed);
}

// The rate index of a typed rate number, which skips index 1 (150 bits per
// second); a word that is no rate number becomes an index that link_open
// refuses with its own line.
int16_t rate_from(const char* word)
{
    int32_t typed = 0;
    if (!text_number(word, INT16_MIN, INT16_MAX - 1, typed)) {
        return REFUSED_RATE;
    }
    return typed == 0 ? LOWEST_RATE : static_cast<int16_t>(typed + 1);
}

} // namespace

int16_t program_main(int16_t count, const char* const* args)
{
    console_write("Tovrel Transfer v1.00\r\n");
    console_write("--- IBM client --- (type \"Help\" for help)\r\n\n");

    linkSettings.port = given(count, args, 0) ? port_from(args[0]) : DEFAULT_PORT;
    linkSettings.rate = given(count, args, 1) ? rate_from(args[1]) : DEFAULT_RATE;

    if (!protocol_load_settings()) {
        system_exit(EXIT_REFUSED_SETTING);
    }
    int16_t refusal = link_open(&linkSettings);
    if (refusal != LINK_OPEN) {
        system_print(link_refusal_text(refusal));
        system_exit(EXIT_REFUSED_SETTING);
    }
    command_loop();
    // ok and ko wait for nothing: their bytes may still be queued.
    const bool allSent = finish_sending();
    link_close();
    return session_all_done() && allSent ? EXIT_OK : EXIT_COMMAND_FAILED;
}
