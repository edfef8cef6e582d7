// A setting's value as a message shows it: at most SETTING_SHOWN_MAX
// characters, cut with "...", control bytes as '?', so that a value of any
// length makes one line of a refusal.
#pragma once

#include <cstddef>
#include <string>

inline constexpr std::size_t SETTING_SHOWN_MAX = 200;

inline std::string setting_shown(const char* value)
{
    std::string shown(value);
    if (shown.size() > SETTING_SHOWN_MAX) {
        shown.resize(SETTING_SHOWN_MAX - 3);
        shown += "...";
    }
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < ' ') c = '?';
    }
    return shown;
}
