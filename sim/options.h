// How the simulated AMIGA misbehaves on request. Every option is off by
// default; they combine freely.
#pragma once

#include <string>
#include <vector>

struct SimOptions {
    int junkBeforeAck = 0;      // non-zero bytes (1..255 cycling) sent before every ACK
    int delayMs = 0;            // pause before each answer (an ACK, a block)
    int trickleUs = 0;          // pause between the bytes sent
    long silentAfter = -1;      // after this many exchanges: read everything, answer nothing
    long dropAfter = -1;        // after this many exchanges: close the connection
    long stallInBlock = -1;     // send half of this block (counted from 1), then fall silent
    long dropInBlock = -1;      // close half-way through this block, sent or taken (counted from 1)
    long dropBeforeAck = -1;    // take the opening of this exchange (counted from 1), then close
    long idleLimitSeconds = 0;  // end a session that has received nothing for this long (0: never)
    // The extended link and the faults it reports.
    bool seedOnly = false;      // answer the question as a server without the extension
    long flipEvery = 0;         // flip one bit in every Nth block byte either way (0: never)
    struct BadSector {
        int track;
        int sector;             // -1: every sector of the track
    };
    std::vector<BadSector> unreadable;   // sectors a read fails on, as a checksum error
    bool writeProtected = false;
    bool noDisk = false;
    bool hdDisk = false;        // DF0: holds a high-density disk (22 sectors a track)
    bool noHd = false;          // offer no high-density disks, as a server on Kickstart 1.3
};

// Takes the misbehaviour flag at args[index] (and its value), advancing
// index past it. Returns false with a message in error when args[index] is
// one of these flags but its value is bad; sets known false when it is not
// one of these flags at all.
bool sim_take_option(const std::vector<std::string>& args, std::size_t& index, SimOptions& options,
                     bool& known, std::string& error);

// Parses a whole string of misbehaviour flags such as "--delay 200 --silent-after 3".
bool sim_parse_options(const std::string& text, SimOptions& options, std::string& error);

// Reads a decimal number in [min, max]; false for anything else.
bool sim_parse_number(const std::string& text, long min, long max, long& value);

// The help lines of the misbehaviour flags.
extern const char* const SIM_OPTIONS_HELP;
