/*
 * Decides whether a terminal type can place the cursor, by finding its compiled terminfo entry and
 * checking that it has the cup string. The directories are searched in order, and the first usable
 * entry settles the answer; a missing or malformed file passes the question on to the next place.
 * Without a name or an entry the answer is yes, so only "dumb" and an entry lacking cup give no.
 */
#include "platform/host/console/terminal_kind.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

constexpr char DUMB[] = "dumb";
const char* const SYSTEM_DIRECTORIES[] = {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"};

// The compiled entry (term(5)): a header of six little-endian 16-bit
// numbers, the names, the booleans, the numbers, the string offsets.
constexpr uint16_t MAGIC_16BIT = 0432;
constexpr uint16_t MAGIC_32BIT = 01036;
constexpr size_t HEADER_SIZE = 12;
constexpr size_t CURSOR_ADDRESS = 10; // cup, among the strings
constexpr int16_t ABSENT = -1;
constexpr int16_t CANCELLED = -2;

// NONE lets the search go on; the other two end it.
enum class Entry { NONE, ADDRESSES, CANNOT };

uint16_t number_at(const std::string& bytes, size_t at)
{
    // The casts keep bytes above 127 from being sign-extended. The bytes 1A 01 give 0x011A, which
    // is 0432. The caller must make sure that at + 1 is inside bytes.
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}

Entry read_entry(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return Entry::NONE;
    }
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < HEADER_SIZE) {
        return Entry::NONE;
    }
    uint16_t magic = number_at(bytes, 0);
    if (magic != MAGIC_16BIT && magic != MAGIC_32BIT) {
        return Entry::NONE;
    }
    // Only the numbers section is wider in the 32-bit format; the string offsets stay at two
    // bytes.
    size_t numberSize = magic == MAGIC_32BIT ? 4 : 2;
    size_t names = number_at(bytes, 2);
    size_t booleans = number_at(bytes, 4);
    size_t numbers = number_at(bytes, 6);
    size_t strings = number_at(bytes, 8);
    size_t at = HEADER_SIZE + names + booleans;
    // With 31 bytes of names and 38 booleans, 12 + 31 + 38 = 81 becomes 82. 15 numbers of two
    // bytes then put the string offsets at 112, and cup's at 132.
    at += at % 2; // the numbers start on an even byte
    at += numbers * numberSize;
    // The table ends before index 10, so the entry has no cup.
    if (strings <= CURSOR_ADDRESS) {
        return Entry::CANNOT;
    }
    at += CURSOR_ADDRESS * 2;
    if (at + 2 > bytes.size()) {
        return Entry::NONE;
    }
    // Read as signed, so that 0xFFFF compares equal to ABSENT and 0xFFFE to CANCELLED.
    auto offset = static_cast<int16_t>(number_at(bytes, at));
    return offset == ABSENT || offset == CANCELLED ? Entry::CANNOT : Entry::ADDRESSES;
}

// The entry in one directory: under the name's first letter, or its code in
// hex (as some systems keep them).
Entry entry_in(const std::string& directory, const std::string& term)
{
    char hex[3];
    // term is not empty here, as the caller has already answered for an empty name. For xterm the
    // places are x/xterm and then 78/xterm.
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(term[0]));
    for (const std::string& sub : {std::string(1, term[0]), std::string(hex)}) {
        Entry found = read_entry(directory + "/" + sub + "/" + term);
        if (found != Entry::NONE) {
            return found;
        }
    }
    return Entry::NONE;
}

std::vector<std::string> environment_directories()
{
    std::vector<std::string> directories;
    if (const char* own = std::getenv("TERMINFO"); own != nullptr && *own != '\0') {
        directories.emplace_back(own);
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        directories.push_back(std::string(home) + "/.terminfo");
    }
    bool systemNamed = false;
    if (const char* list = std::getenv("TERMINFO_DIRS"); list != nullptr) {
        std::string all = list;
        size_t start = 0;
        // With <= a trailing colon still yields an empty last entry: "/a:" gives /a and then the
        // system's directories.
        while (start <= all.size()) {
            size_t end = all.find(':', start);
            std::string one = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (one.empty()) {
                // An empty entry stands for the system's own.
                directories.insert(directories.end(), std::begin(SYSTEM_DIRECTORIES), std::end(SYSTEM_DIRECTORIES));
                systemNamed = true;
            } else {
                directories.push_back(one);
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
    }
    // The system's directories come last unless an empty entry has already placed them.
    if (!systemNamed) {
        directories.insert(directories.end(), std::begin(SYSTEM_DIRECTORIES), std::end(SYSTEM_DIRECTORIES));
    }
    return directories;
}

} // namespace

bool terminal_addresses_cursor(const char* term, const std::vector<std::string>& directories)
{
    if (term == nullptr || *term == '\0') {
        return true;
    }
    if (std::strcmp(term, DUMB) == 0) {
        return false;
    }
    // A name is a file name, never a path.
    if (std::strchr(term, '/') != nullptr || std::strcmp(term, ".") == 0 || std::strcmp(term, "..") == 0) {
        return true;
    }
    for (const std::string& directory : directories) {
        Entry found = entry_in(directory, term);
        if (found != Entry::NONE) {
            return found == Entry::ADDRESSES;
        }
    }
    return true;
}

bool terminal_addresses_cursor(const char* term)
{
    return terminal_addresses_cursor(term, environment_directories());
}
