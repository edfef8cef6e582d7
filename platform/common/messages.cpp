/*
 * Prints a numbered message from a fixed table with a line break after it, and defines two texts
 * for failed disk writes.
 */
#include "platform/messages.h"

#include "platform/console.h"

namespace {

const char* const MESSAGE_TEXTS[] = {
    "You must specify a filename",
    "You must specify a directory name",
    "Couldn't open file",
};
inline constexpr int16_t MESSAGE_COUNT = sizeof MESSAGE_TEXTS / sizeof MESSAGE_TEXTS[0];

} // namespace

void print_message(int16_t number)
{
    // Numbers count from 0 in table order; any other number prints nothing.
    if (number < 0 || number >= MESSAGE_COUNT) {
        return;
    }
    console_write(MESSAGE_TEXTS[number]);
    console_write("\r\n");
}

const char* const DISK_FAILING_TEXT = "the disk is full or failing";
const char* const WRITE_FAILED_TEXT = "Couldn't write file: the disk is full or failing";
