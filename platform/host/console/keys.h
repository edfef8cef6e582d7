// Keys waiting to be read, in the order they came.
//
// Bytes arrive in chunks, one chunk per read from the terminal or the pipe.
// Each byte is one key code, with the translations that the source asks for:
//   - line ends (piped input): LF, CR LF and a lone CR are each one Enter (13);
//   - an erase byte (the terminal's Backspace key, usually 127) becomes 8;
//   - sequences (a terminal's keys): the escape sequence of a cursor, editing
//     or function key becomes the two codes DOS gives it, 0 and the scan code
//     (Up is 0 72, F1 is 0 59; with Shift, Ctrl or Alt the code DOS has for
//     that, else the plain key's). A sequence of no such key is dropped. An
//     Escape stays unsettled while it may begin a sequence: settle() makes it
//     (and whatever followed it) keys as typed once no more bytes came in time.
//   - UTF-8, as terminals send and as the transcript is written: each
//     character becomes the code of the PC's character set that shows it
//     (ü is 129); one the PC lacks, and a byte that is no UTF-8, becomes
//     KEY_UNTYPABLE, never another character.
// A key is a break (Ctrl-C, or Escape pressed alone) when it is 3, or 27 that
// begins no sequence. Without sequences, where the bytes are a script's, 27 is
// a break unless '[' or 'O' follows it in the same chunk; the bytes are kept
// as they are either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "platform/console.h"

inline constexpr int NO_ERASE_KEY = -1;
inline constexpr uint8_t KEY_EXTENDED = 0; // the first code of a two-code key

class KeyQueue {
public:
    void translate_line_ends(bool on) { lineEnds = on; }
    void set_erase_key(int byte) { eraseKey = byte; }
    void parse_sequences(bool on) { sequences = on; }
    void decode_utf8(bool on) { utf8 = on; }

    void add(const char* bytes, size_t count);
    void add(const std::string& bytes) { add(bytes.data(), bytes.size()); }

    // An Escape, and maybe more of a sequence, waits for what follows.
    bool unsettled() const { return !partial.empty(); }
    // Nothing more came: the waiting bytes are keys as typed.
    void settle();

    // Settled keys only: an unsettled Escape is not yet a key.
    bool empty() const { return keys.empty(); }
    // The oldest key; the queue must not be empty.
    int16_t take();
    // The characters of the KEY_UNTYPABLE keys taken since the last call,
    // each as "'ł' (U+0142)" or "byte 0xE9", joined by ", ".
    std::string take_untypable();
    // Removes the oldest break key; false when none is waiting.
    bool take_break();
    void clear()
    {
        keys.clear();
        partial.clear();
        pendingUtf8.clear();
        untypable.clear();
        untypableTaken.clear();
    }

private:
    struct Key {
        uint8_t code;
        bool isBreak;
        bool untypable; // the character is in untypable, in turn
    };

    void add_code(uint8_t code, bool sequenceNext);
    void add_utf8(uint8_t byte, bool sequenceNext);
    void end_utf8();
    void add_untypable(const std::string& shown);
    void add_plain(uint8_t code, bool isBreak);
    void add_to_sequence(uint8_t code);
    void settle_sequence();
    void finish_sequence();

    std::deque<Key> keys;
    std::string partial; // an unfinished escape sequence, from its ESC on
    bool lineEnds = false;
    bool afterReturn = false; // the previous byte was a CR turned into Enter
    bool sequences = false;
    int eraseKey = NO_ERASE_KEY;
    bool utf8 = false;
    std::string pendingUtf8; // an unfinished UTF-8 sequence
    std::deque<std::string> untypable;
    std::string untypableTaken;
};

// One read from the descriptor into chunk. Waits up to waitMillis
// (KEYS_WAIT_FOREVER: no limit, 0: takes only what is there already) until a
// byte has come or wakeFd (when not -1) has become readable. KeysRead::ENDED at
// the end of input (end of file, a hang-up, a read error).
inline constexpr int KEYS_WAIT_FOREVER = -1;
enum class KeysRead : uint8_t { NONE, SOME, ENDED };
KeysRead keys_read(int fd, std::string& chunk, int waitMillis, int wakeFd = -1);

// A reply to a cursor position query, ESC [ row ; column R, cut out of bytes.
bool keys_cut_position_reply(std::string& bytes, int16_t& column, int16_t& row);
