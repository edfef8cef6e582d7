/*
 * Turns misbehaviour options into SimOptions, from two sources: the command line, which offers its
 * arguments one at a time to sim_take_option(), and a single string, which sim_parse_options()
 * splits into words and feeds to the same function. A flag is recognised first, then its value is
 * checked against the flag's own range, and only then is it stored. Errors come back as text, with
 * the user's word shortened where it is quoted.
 */
#include "sim/options.h"

#include <climits>
#include <sstream>

namespace {

constexpr long MAX_DELAY_MS = 600000;       // ten minutes
constexpr long MAX_TRICKLE_US = 10000000;   // ten seconds between bytes
constexpr long MAX_JUNK = 1000000;
// The length is tested before any arithmetic, so the sum in sim_parse_number() needs no overflow
// check. Leading zeros count as digits too.
constexpr std::size_t MAX_DIGITS = 18;   // stays inside a long
constexpr std::size_t SHOWN_WORD_MAX = 60;

// A word as a message names it: a long one cut, so the message stays a line.
std::string shown_word(const std::string& word)
{
    // A word of 61 characters keeps its first 57 and gets three dots, 60 in all; one of exactly 60
    // stays whole.
    return word.size() <= SHOWN_WORD_MAX ? word : word.substr(0, SHOWN_WORD_MAX - 3) + "...";
}

}  // namespace

const char* const SIM_OPTIONS_HELP =
    "  --junk-before-ack N   send N non-zero bytes (1..255 cycling) before every ACK\n"
    "  --delay MS            wait MS milliseconds before each answer\n"
    "  --trickle US          wait US microseconds between the bytes sent\n"
    "  --silent-after N      after N exchanges read everything and answer nothing\n"
    "  --drop-after N        after N exchanges close the connection\n"
    "  --stall-in-block N    stop in the middle of the Nth block sent (from 1), then fall silent\n"
    "  --drop-in-block N     close the connection half-way through the Nth block, sent or\n"
    "                        taken (from 1)\n"
    "  --drop-before-ack N   take the opening of the Nth exchange (from 1), then close the\n"
    "                        connection without its ACK\n"
    "  --seed-only           answer the extended link's question as a server without it\n"
    "  --flip-every N        flip one bit in every Nth byte of the blocks sent and taken\n"
    "  --unreadable T[:S]    track T (only its sector S) fails to read: a checksum error\n"
    "  --write-protected     the disk is write-protected\n"
    "  --no-disk             the drive is empty\n"
    "  --hd                  DF0: holds a high-density disk: 22 sectors a track, df0.adf\n"
    "                        read and written as 1,802,240 bytes\n"
    "  --no-hd               offer no high-density disks, as a server on Kickstart 1.3\n";

namespace {

constexpr long LAST_TRACK = 159;
constexpr long LAST_SECTOR = 21;   // of a high-density disk; 10 on the other

// --unreadable's TRACK or TRACK:SECTOR.
bool parse_bad_sector(const std::string& text, SimOptions::BadSector& bad)
{
    // "12:5" gives track 12, sector 5. "12" has no colon, so substr() takes the whole text and the
    // sector stays -1, for the whole track. "12:" fails, as the part after the colon is empty.
    const std::size_t colon = text.find(':');
    long track = 0;
    long sector = -1;
    if (!sim_parse_number(text.substr(0, colon), 0, LAST_TRACK, track)) {
        return false;
    }
    if (colon != std::string::npos && !sim_parse_number(text.substr(colon + 1), 0, LAST_SECTOR, sector)) {
        return false;
    }
    bad = {static_cast<int>(track), static_cast<int>(sector)};
    return true;
}

}  // namespace

// Takes plain decimal digits only: a sign, a space or a unit makes it fail. The range includes
// both ends, and value is written only on success, so a caller's default survives a failure.
bool sim_parse_number(const std::string& text, long min, long max, long& value)
{
    if (text.empty() || text.size() > MAX_DIGITS) {
        return false;
    }
    long result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        // "42" runs 0, 4, 42.
        result = result * 10 + (c - '0');
    }
    if (result < min || result > max) {
        return false;
    }
    value = result;
    return true;
}

// Takes the option at index, with its value if it has one, and moves index past both. There are
// three outcomes: true with known set (taken), true with known false (not an option of this
// function, index unmoved) and false with error set. Callers have to look at known before they
// rely on index having moved.
bool sim_take_option(const std::vector<std::string>& args, std::size_t& index, SimOptions& options,
                     bool& known, std::string& error)
{
    const std::string& flag = args[index];
    if (flag == "--seed-only" || flag == "--write-protected" || flag == "--no-disk") {
        known = true;
        ++index;
        (flag == "--seed-only" ? options.seedOnly : flag == "--no-disk" ? options.noDisk : options.writeProtected) = true;
        return true;
    }
    if (flag == "--hd" || flag == "--no-hd") {
        known = true;
        ++index;
        (flag == "--hd" ? options.hdDisk : options.noHd) = true;
        // Tested after the flag is stored, so the pair is caught in either order, on the call that
        // brings the second one.
        if (options.hdDisk && options.noHd) {
            error = "--hd and --no-hd exclude each other";
            return false;
        }
        return true;
    }
    if (flag == "--unreadable") {
        known = true;
        SimOptions::BadSector bad{};
        // The bounds test has to come first, as it guards the access to the value; the message
        // below repeats it for the same reason.
        if (index + 1 >= args.size() || !parse_bad_sector(args[index + 1], bad)) {
            error = "--unreadable needs a track 0 to 159, or TRACK:SECTOR with a sector 0 to 21" +
                    (index + 1 < args.size() ? ", not '" + shown_word(args[index + 1]) + "'" : std::string());
            return false;
        }
        // Repeating the option adds another bad spot; the other options with a value keep only the
        // last one given.
        options.unreadable.push_back(bad);
        index += 2;
        return true;
    }
    // Flags without a bound of their own below accept counts up to the largest long.
    long max = LONG_MAX;
    const char* unit = "a count";
    if (flag == "--junk-before-ack") {
        max = MAX_JUNK;
        unit = "a number of bytes";
    } else if (flag == "--delay") {
        max = MAX_DELAY_MS;
        unit = "a number of milliseconds";
    } else if (flag == "--trickle") {
        max = MAX_TRICKLE_US;
        unit = "a number of microseconds";
    } else if (flag == "--silent-after" || flag == "--drop-after") {
        unit = "a number of exchanges";
    } else if (flag == "--stall-in-block" || flag == "--drop-in-block") {
        unit = "a block number from 1";
    } else if (flag == "--drop-before-ack") {
        unit = "an exchange number from 1";
    } else if (flag == "--flip-every") {
        unit = "a number of bytes from 1";
    } else {
        known = false;
        return true;
    }
    known = true;
    // Options that name the Nth block, exchange or byte count from 1, so 0 is refused for them;
    // for the others 0 is a valid value.
    long min = (flag == "--stall-in-block" || flag == "--drop-in-block" || flag == "--drop-before-ack" ||
                flag == "--flip-every") ? 1 : 0;
    if (index + 1 >= args.size()) {
        error = flag + " needs " + unit;
        return false;
    }
    long value = 0;
    if (!sim_parse_number(args[index + 1], min, max, value)) {
        error = flag + " needs " + unit + " (" + std::to_string(min) + " to " + std::to_string(max) +
                "), not '" + shown_word(args[index + 1]) + "'";
        return false;
    }
    // flag is a reference to the element itself, not to args[index], so the comparisons below
    // still see the option's name after index has moved on.
    index += 2;
    if (flag == "--junk-before-ack") {
        // The casts to int here and in the next two branches lose nothing: the largest value let
        // through is 10000000, for --trickle.
        options.junkBeforeAck = static_cast<int>(value);
    } else if (flag == "--delay") {
        options.delayMs = static_cast<int>(value);
    } else if (flag == "--trickle") {
        options.trickleUs = static_cast<int>(value);
    } else if (flag == "--silent-after") {
        options.silentAfter = value;
    } else if (flag == "--drop-after") {
        options.dropAfter = value;
    } else if (flag == "--stall-in-block") {
        options.stallInBlock = value;
    } else if (flag == "--drop-in-block") {
        options.dropInBlock = value;
    } else if (flag == "--flip-every") {
        options.flipEvery = value;
    } else {
        // Only --drop-before-ack is left here; a new option with a value needs its own branch
        // above, or it would end up in this field.
        options.dropBeforeAck = value;
    }
    return true;
}

// Splits at white space with no quoting, so a value cannot contain a space. Empty text succeeds
// and changes nothing. On failure the options before the bad word are already stored.
bool sim_parse_options(const std::string& text, SimOptions& options, std::string& error)
{
    std::vector<std::string> args;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        args.push_back(word);
    }
    std::size_t index = 0;
    while (index < args.size()) {
        bool known = false;
        if (!sim_take_option(args, index, options, known, error)) {
            return false;
        }
        // There is no second parser to try here, as there is on the command line, so an
        // unrecognised word is an error. Going on would also loop without end, because index has
        // not moved.
        if (!known) {
            error = "unknown option '" + shown_word(args[index]) + "'";
            return false;
        }
    }
    return true;
}
