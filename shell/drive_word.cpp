#include "shell/drive_word.h"

#include "transfer/disk.h"

namespace {

inline constexpr uint16_t LAST_UNIT = 3;

} // namespace

bool drive_word_take(CommandWords& words)
{
    // The last word given of slots 2 to 4.
    char* word = words.slot[4][0] != '\0' ? words.slot[4] : words.slot[3][0] != '\0' ? words.slot[3] : words.slot[2];
    // "df0:" to "df3:"; any other word is left to the track rules.
    const uint16_t unit = static_cast<uint8_t>(word[2] - '0');
    const bool drive = word[0] == 'd' && word[1] == 'f' && unit <= LAST_UNIT && word[3] == ':' && word[4] == '\0';
    disk_choose_drive(drive ? static_cast<int16_t>(unit) : 0);
    if (drive) {
        word[0] = '\0';
    }
    return true;
}
