// Keys waiting to be read, in the order they came.
//
// Bytes arrive in chunks, one chunk per read from the terminal or the pipe.
// Each byte is one key code, with two translations that the source asks for:
//   - line ends (piped input): LF, CR LF and a lone CR are each one Enter (13);
//   - an erase byte (the terminal's Backspace key, usually 127) becomes 8.
// A key is a break (Ctrl-C, or Escape pressed alone) when it is 3, or 27 not
// followed in the same chunk by '[' or 'O', which begin a cursor or function
// key's codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

inline constexpr int NO_ERASE_KEY = -1;

class KeyQueue {
public:
    void translate_line_ends(bool on) { lineEnds = on; }
    void set_erase_key(int byte) { eraseKey = byte; }

    void add(const char* bytes, size_t count);
    void add(const std::string& bytes) { add(bytes.data(), bytes.size()); }

    bool empty() const { return keys.empty(); }
    // The oldest key; the queue must not be empty.
    int16_t take();
    // Removes the oldest break key; false when none is waiting.
    bool take_break();
    void clear() { keys.clear(); }

private:
    struct Key {
        uint8_t code;
        bool isBreak;
    };

    std::deque<Key> keys;
    bool lineEnds = false;
    bool afterReturn = false; // the previous byte was a CR turned into Enter
    int eraseKey = NO_ERASE_KEY;
};

// One read from the descriptor into chunk. With wait, blocks until a byte
// has come or wakeFd (when not -1) has become readable; without, takes only
// what is there already. KEYS_ENDED at the end of input (end of file, a
// hang-up, a read error).
enum class KeysRead : uint8_t { KEYS_NONE, KEYS_SOME, KEYS_ENDED };
KeysRead keys_read(int fd, std::string& chunk, bool wait, int wakeFd = -1);

// A reply to a cursor position query, ESC [ row ; column R, cut out of bytes.
bool keys_cut_position_reply(std::string& bytes, int16_t& column, int16_t& row);
