/*
 * Turns the bytes of a terminal, pipe or script into the key codes a DOS program expects. A byte
 * passes through up to three stages: UTF-8 characters are gathered and mapped to the PC's set,
 * escape sequences are gathered in partial and looked up in the tables, and the rest goes through
 * the line end and erase translations into keys. The first two stages are skipped when switched
 * off. Unfinished characters and sequences are kept between calls of add, so they may be split
 * over chunks. When no more bytes come in time, the caller has to call settle, or a lone Escape
 * goes on waiting.
 */
#include "platform/host/console/keys.h"

#include <cstdio>

#include "platform/host/console/console_glyphs.h"

namespace {

constexpr uint8_t ESCAPE = 27;
constexpr uint8_t CTRL_C = 3;
constexpr uint8_t LINE_FEED = 10;
constexpr uint8_t RETURN = 13;
constexpr uint8_t BACKSPACE = 8;
constexpr uint8_t FIRST_NON_ASCII = 0x80;
constexpr uint8_t CONTINUATION_MASK = 0xC0;
constexpr uint8_t CONTINUATION_MARK = 0x80;

constexpr char CSI_INTRODUCER = '[';
constexpr char SS3_INTRODUCER = 'O';
constexpr char LINUX_FUNCTION_MARK = '['; // the Linux console's F1..F5: ESC [ [ A..E
constexpr char TILDE_FINAL = '~';
constexpr size_t SEQUENCE_MAX = 16; // longer: no key's sequence, given up
constexpr int PLAIN_MODIFIER = 1;   // xterm's modifier parameter, 1 + a mask
constexpr int SHIFT_BIT = 1;
constexpr int ALT_BIT = 2;
constexpr int CTRL_BIT = 4;

// The codes DOS gives after the 0, plain and with each modifier.
struct DosKey {
    uint8_t plain;
    uint8_t shift;
    uint8_t ctrl;
    uint8_t alt;
};

// Shift repeats the plain code for the cursor and editing keys, so Shift+Up reads as Up.
constexpr DosKey KEY_UP = {72, 72, 141, 152};
constexpr DosKey KEY_DOWN = {80, 80, 145, 160};
constexpr DosKey KEY_RIGHT = {77, 77, 116, 157};
constexpr DosKey KEY_LEFT = {75, 75, 115, 155};
constexpr DosKey KEY_HOME = {71, 71, 119, 151};
constexpr DosKey KEY_END = {79, 79, 117, 159};
constexpr DosKey KEY_PAGE_UP = {73, 73, 132, 153};
constexpr DosKey KEY_PAGE_DOWN = {81, 81, 118, 161};
constexpr DosKey KEY_INSERT = {82, 82, 146, 162};
constexpr DosKey KEY_DELETE = {83, 83, 147, 163};
constexpr DosKey KEY_BACK_TAB = {15, 15, 148, 165};
// Indexed by the function key's number less one. The first five must stay in order, because decode
// reaches them by the final letter A to E.
constexpr DosKey FUNCTION_KEYS[] = {
    {59, 84, 94, 104},  {60, 85, 95, 105},  {61, 86, 96, 106},  {62, 87, 97, 107},
    {63, 88, 98, 108},  {64, 89, 99, 109},  {65, 90, 100, 110}, {66, 91, 101, 111},
    {67, 92, 102, 112}, {68, 93, 103, 113}, {133, 135, 137, 139}, {134, 136, 138, 140},
};

// ESC [ n ~ : which key each n is (0: none).
struct TildeKey {
    int number;
    const DosKey* key;
};
// Numbers that are not listed, such as 16 and 22, find no key, and their sequences are dropped.
constexpr TildeKey TILDE_KEYS[] = {
    {1, &KEY_HOME},           {2, &KEY_INSERT},         {3, &KEY_DELETE},         {4, &KEY_END},
    {5, &KEY_PAGE_UP},        {6, &KEY_PAGE_DOWN},      {7, &KEY_HOME},           {8, &KEY_END},
    {11, &FUNCTION_KEYS[0]},  {12, &FUNCTION_KEYS[1]},  {13, &FUNCTION_KEYS[2]},  {14, &FUNCTION_KEYS[3]},
    {15, &FUNCTION_KEYS[4]},  {17, &FUNCTION_KEYS[5]},  {18, &FUNCTION_KEYS[6]},  {19, &FUNCTION_KEYS[7]},
    {20, &FUNCTION_KEYS[8]},  {21, &FUNCTION_KEYS[9]},  {23, &FUNCTION_KEYS[10]}, {24, &FUNCTION_KEYS[11]},
};

// ESC [ x or ESC O x, with an optional modifier: the key of each final x.
const DosKey* letter_key(char final)
{
    switch (final) {
    case 'A': return &KEY_UP;
    case 'B': return &KEY_DOWN;
    case 'C': return &KEY_RIGHT;
    case 'D': return &KEY_LEFT;
    case 'H': return &KEY_HOME;
    case 'F': return &KEY_END;
    case 'P': return &FUNCTION_KEYS[0];
    case 'Q': return &FUNCTION_KEYS[1];
    case 'R': return &FUNCTION_KEYS[2];
    case 'S': return &FUNCTION_KEYS[3];
    case 'Z': return &KEY_BACK_TAB;
    default: return nullptr;
    }
}

bool is_parameter(uint8_t c)
{
    return (c >= '0' && c <= '9') || c == ';';
}

bool is_final(uint8_t c)
{
    return c >= 0x40 && c <= 0x7e;
}

// DOS looks at Alt first, then Ctrl, then Shift.
uint8_t dos_code(const DosKey& key, int modifier)
{
    // The parameter is one more than the mask: 5 gives 4, Ctrl; 6 gives 5, Ctrl with Shift, which
    // reads as Ctrl. 0 and 1 both mean no modifier.
    int mask = modifier > PLAIN_MODIFIER ? modifier - PLAIN_MODIFIER : 0;
    if ((mask & ALT_BIT) != 0) {
        return key.alt;
    }
    if ((mask & CTRL_BIT) != 0) {
        return key.ctrl;
    }
    if ((mask & SHIFT_BIT) != 0) {
        return key.shift;
    }
    return key.plain;
}

// The key of a whole sequence (from ESC to its final byte); null for none.
const DosKey* decode(const std::string& sequence, int& modifier)
{
    // add_to_sequence hands over three bytes or more, so the introducer and the final byte are
    // both there and distinct.
    modifier = PLAIN_MODIFIER;
    char final = sequence.back();
    if (sequence[1] == CSI_INTRODUCER && sequence.size() == 4 && sequence[2] == LINUX_FUNCTION_MARK) {
        return final >= 'A' && final <= 'E' ? &FUNCTION_KEYS[final - 'A'] : nullptr;
    }
    int numbers[2] = {0, 0};
    size_t count = 0;
    bool digits = false;
    for (size_t i = 2; i + 1 < sequence.size(); ++i) {
        char c = sequence[i];
        if (c == ';') {
            // A second semicolon would start a third parameter, for which numbers has no room.
            if (++count >= 2) {
                return nullptr;
            }
        } else if (c >= '0' && c <= '9') {
            numbers[count] = numbers[count] * 10 + (c - '0');
            // Checked after every digit, so the value never grows past 9999 and cannot overflow.
            if (numbers[count] > 999) {
                return nullptr;
            }
            digits = true;
        } else {
            return nullptr;
        }
    }
    // Up to here count is the number of semicolons; now it becomes the number of parameters. ESC [
    // A has 0, ESC [ 5 ~ has 1 and ESC [ 1 ; 5 C has 2. A parameter left empty beside a semicolon
    // counts, as 0.
    count += digits || count > 0 ? 1 : 0;
    if (final == TILDE_FINAL) {
        if (sequence[1] != CSI_INTRODUCER || count == 0) {
            return nullptr;
        }
        // ESC [ 3 ; 5 ~ is Delete with modifier 5, Ctrl, and so ends as the codes 0 and 147.
        modifier = count == 2 ? numbers[1] : PLAIN_MODIFIER;
        for (const TildeKey& entry : TILDE_KEYS) {
            if (entry.number == numbers[0]) {
                return entry.key;
            }
        }
        return nullptr;
    }
    if (sequence[1] == SS3_INTRODUCER) {
        // Old terminals put the modifier alone between O and the letter.
        modifier = count == 1 ? numbers[0] : PLAIN_MODIFIER;
        // ESC O P is plain F1, and ESC O 5 A is Ctrl+Up.
        return count <= 1 ? letter_key(final) : nullptr;
    }
    if (count == 2) {
        // ESC [ 1 ; m x; with no modifier ESC [ 1 ; 1 R would be a cursor
        // position, not F3.
        if (numbers[0] != 1 || (final == 'R' && numbers[1] <= PLAIN_MODIFIER)) {
            return nullptr;
        }
        modifier = numbers[1];
    } else if (count == 1 || final == 'P' || final == 'Q' || final == 'R' || final == 'S') {
        return nullptr; // F1..F4 come as ESC O, or with a modifier
    }
    return letter_key(final);
}

} // namespace

// The last stage for every code that is not part of a decoded sequence. afterReturn outlives the
// call, so a CR LF split over two chunks is still one Enter.
void KeyQueue::add_plain(uint8_t code, bool isBreak)
{
    if (lineEnds) {
        // Only the LF directly after a CR is swallowed: CR LF LF gives two Enters, since the flag
        // is off again for the second LF.
        if (code == LINE_FEED && afterReturn) {
            afterReturn = false;
            return;
        }
        // Taken before an LF is turned into Enter; otherwise the second of two LFs would be lost
        // as if it followed a CR.
        afterReturn = code == RETURN;
        if (code == LINE_FEED) {
            code = RETURN;
        }
    }
    if (eraseKey != NO_ERASE_KEY && code == eraseKey) {
        code = BACKSPACE;
    }
    // Ctrl-C is recognised here by its code, but whether an Escape stands alone only the caller
    // can tell.
    keys.push_back({code, isBreak || code == CTRL_C, false});
}

void KeyQueue::add(const char* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        auto code = static_cast<uint8_t>(bytes[i]);
        // Looks no further than this chunk: an ESC that is its last byte counts as followed by
        // nothing.
        bool sequenceNext = i + 1 < count && (bytes[i + 1] == CSI_INTRODUCER || bytes[i + 1] == SS3_INTRODUCER);
        if (utf8) {
            add_utf8(code, sequenceNext);
        } else {
            add_code(code, sequenceNext);
        }
    }
}

void KeyQueue::add_code(uint8_t code, bool sequenceNext)
{
    // With sequences on, sequenceNext is not needed: partial holds the Escape back until later
    // bytes or settle decide.
    if (sequences) {
        add_to_sequence(code);
    } else {
        add_plain(code, code == ESCAPE && !sequenceNext);
    }
}

void KeyQueue::add_utf8(uint8_t byte, bool sequenceNext)
{
    // The byte that cuts a character short is then handled afresh. For C3 41 the queue gets an
    // untypable key for C3 and then the key A.
    if (!pendingUtf8.empty() && (byte & CONTINUATION_MASK) != CONTINUATION_MARK) {
        end_utf8(); // cut short: no character
    }
    if (pendingUtf8.empty()) {
        if (byte < FIRST_NON_ASCII) {
            add_code(byte, sequenceNext);
            return;
        }
        if (console_utf8_length(byte) == 0) {
            pendingUtf8.assign(1, static_cast<char>(byte));
            end_utf8();
            return;
        }
    }
    pendingUtf8 += static_cast<char>(byte);
    // The first byte tells the length. For ü, C3 BC, the call for C3 stops here and the one for BC
    // goes on.
    if (static_cast<int>(pendingUtf8.size()) < console_utf8_length(static_cast<uint8_t>(pendingUtf8[0]))) {
        return;
    }
    uint32_t point = 0;
    uint8_t code = 0;
    // Enough bytes, but they form no character, so each is reported on its own.
    if (console_utf8_point(pendingUtf8.c_str(), point) == 0) {
        end_utf8();
        return;
    }
    // The mapped code goes through add_code and not straight into keys, so that an Escape waiting
    // in partial is settled before it.
    if (console_pc_byte(point, code)) {
        add_code(code, false);
    } else {
        char number[16];
        std::snprintf(number, sizeof number, "U+%04X", static_cast<unsigned>(point));
        add_untypable("'" + pendingUtf8 + "' (" + number + ")");
    }
    pendingUtf8.clear();
}

// The bytes waiting are no UTF-8 character.
void KeyQueue::end_utf8()
{
    // Swapping empties the member first. With nothing waiting the loop does not run, so settle can
    // call this at any time.
    std::string waiting;
    waiting.swap(pendingUtf8);
    for (char c : waiting) {
        auto byte = static_cast<uint8_t>(c);
        char shown[16];
        std::snprintf(shown, sizeof shown, "byte 0x%02X", byte);
        add_untypable(shown);
    }
}

void KeyQueue::add_untypable(const std::string& shown)
{
    // An Escape that waited is typed before it.
    settle_sequence();
    // The code 0 is a filler: take looks at the flag and returns KEY_UNTYPABLE. Both queues grow
    // together here, so their order matches.
    keys.push_back({0, false, true});
    untypable.push_back(shown);
}

void KeyQueue::add_to_sequence(uint8_t code)
{
    if (partial.empty()) {
        if (code == ESCAPE) {
            partial.assign(1, static_cast<char>(code));
        } else {
            add_plain(code, false);
        }
        return;
    }
    if (code == ESCAPE) {
        // A new Escape: what waited was typed as it stands.
        settle_sequence();
        partial.assign(1, static_cast<char>(code));
        return;
    }
    partial += static_cast<char>(code);
    // The second byte decides whether this is a sequence at all. ESC x becomes two keys, 27 as a
    // break and then x.
    if (partial.size() == 2) {
        if (code != CSI_INTRODUCER && code != SS3_INTRODUCER) {
            settle_sequence();
        }
        return;
    }
    // '[' lies in the range of final bytes, so without this test ESC [ [ A would end one byte
    // early and the A would be typed as a key.
    bool linuxMark = partial.size() == 3 && partial[1] == CSI_INTRODUCER && code == LINUX_FUNCTION_MARK;
    if (linuxMark) {
        return;
    }
    bool afterLinuxMark = partial.size() == 4 && partial[1] == CSI_INTRODUCER && partial[2] == LINUX_FUNCTION_MARK;
    // A parameter that arrives as the sixteenth byte no longer waits. Being no final byte either,
    // it makes the whole sequence settle as typed keys.
    if (!afterLinuxMark && is_parameter(code) && partial.size() < SEQUENCE_MAX) {
        return;
    }
    if (is_final(code)) {
        finish_sequence();
    } else {
        settle_sequence();
    }
}

void KeyQueue::finish_sequence()
{
    int modifier = PLAIN_MODIFIER;
    const DosKey* key = decode(partial, modifier);
    // Cleared whether or not a key was found: an unknown but complete sequence leaves no keys
    // behind.
    partial.clear();
    if (key != nullptr) {
        // These two bypass add_plain, because a scan code must not be translated as an erase byte
        // or line end. Neither is marked as a break, so take_break cannot split the pair.
        keys.push_back({KEY_EXTENDED, false, false});
        keys.push_back({dos_code(*key, modifier), false, false});
    }
}

void KeyQueue::settle()
{
    // The waiting sequence goes first because its bytes are older: a byte reaches partial only
    // when no UTF-8 character is pending.
    settle_sequence();
    end_utf8();
}

void KeyQueue::settle_sequence()
{
    std::string waiting;
    waiting.swap(partial);
    for (size_t i = 0; i < waiting.size(); ++i) {
        auto code = static_cast<uint8_t>(waiting[i]);
        // Only the leading ESC is a break. ESC [ 5 left waiting becomes 27, '[' and '5'.
        add_plain(code, i == 0 && code == ESCAPE);
    }
}

int16_t KeyQueue::take()
{
    Key key = keys.front();
    keys.pop_front();
    if (!key.untypable) {
        return key.code;
    }
    if (!untypableTaken.empty()) {
        untypableTaken += ", ";
    }
    // The front entry belongs to this key: take removes from both queues together, and take_break
    // never removes an untypable key, which is not marked as a break.
    untypableTaken += untypable.front();
    untypable.pop_front();
    return KEY_UNTYPABLE;
}

std::string KeyQueue::take_untypable()
{
    std::string taken;
    taken.swap(untypableTaken);
    return taken;
}

bool KeyQueue::take_break()
{
    // Keys typed before the break stay in the queue and keep their order.
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        if (it->isBreak) {
            keys.erase(it);
            return true;
        }
    }
    return false;
}

bool keys_cut_position_reply(std::string& bytes, int16_t& column, int16_t& row)
{
    // Tries every ESC as the start of a reply, so keys typed around it survive: "a", ESC [ 12 ; 40
    // R, "b" gives row 12, column 40 and leaves "ab". When there is no complete reply, bytes,
    // column and row stay untouched.
    for (size_t start = bytes.find('\x1b'); start != std::string::npos; start = bytes.find('\x1b', start + 1)) {
        size_t i = start + 1;
        if (i >= bytes.size() || bytes[i] != '[') {
            continue;
        }
        ++i;
        long numbers[2] = {0, 0};
        int which = 0;
        bool digits = false;
        bool ok = false;
        for (; i < bytes.size(); ++i) {
            char c = bytes[i];
            if (c >= '0' && c <= '9') {
                // Further digits are ignored from 100000 on. The value stays at 999999 or less,
                // which still exceeds 32767 and is clamped below.
                if (numbers[which] < 100000) {
                    numbers[which] = numbers[which] * 10 + (c - '0');
                }
                digits = true;
            } else if (c == ';' && which == 0 && digits) {
                which = 1;
                digits = false;
            } else {
                // Both numbers need at least one digit, and bytes that run out before the R leave
                // ok false.
                ok = c == 'R' && which == 1 && digits;
                break;
            }
        }
        if (ok) {
            row = static_cast<int16_t>(numbers[0] > 32767 ? 32767 : numbers[0]);
            column = static_cast<int16_t>(numbers[1] > 32767 ? 32767 : numbers[1]);
            bytes.erase(start, i + 1 - start);
            return true;
        }
    }
    return false;
}
