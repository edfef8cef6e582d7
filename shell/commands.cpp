#include "shell/commands.h"

#include "platform/console.h"
#include "platform/messages.h"
#include "platform/text.h"
#include "shell/adf_info.h"
#include "shell/help.h"
#include "shell/local_files.h"
#include "transfer/control.h"
#include "transfer/disk.h"
#include "transfer/file_transfer.h"
#include "transfer/rom.h"
#include "transfer/verify_disk.h"
#include "shell/drive_word.h"

namespace {

inline constexpr int16_t FIRST_TRACK = 0;
inline constexpr int16_t LAST_TRACK = 159;

enum class ArgumentRule : uint8_t {
    NONE,
    FILE_NAME,            // slot 1 required
    FILE_AND_TRACKS,      // slot 1 required; slots 2 and 3 a track range
    FILE_AND_BOTH_TRACKS, // the same, but a first track alone is refused
    FILE_AND_NEW_NAME,    // slot 1 required; slot 2 defaults to slot 1
};

// Actions see the line's words with the argument rule applied, and answer
// whether they did what they were asked.
using CommandAction = bool (*)(CommandWords& words, int16_t first, int16_t last);

struct Command {
    const char* name;
    ArgumentRule rule;
    CommandAction action;
};

// Whether every command of the session so far did what it was asked.
bool sessionAllDone = true;

bool do_help(CommandWords&, int16_t, int16_t) { show_help(); return true; }
bool do_cls(CommandWords&, int16_t, int16_t) { console_clear(); return true; }
bool do_ok(CommandWords&, int16_t, int16_t) { return send_ok(); }
bool do_ko(CommandWords&, int16_t, int16_t) { return send_ko(); }
bool do_quit(CommandWords&, int16_t, int16_t) { return quit_server(); }
bool do_cd(CommandWords& w, int16_t, int16_t) { return change_directory(w.slot[1]); }
bool do_del(CommandWords& w, int16_t, int16_t) { return delete_file(w.slot[1]); }
bool do_dir(CommandWords& w, int16_t, int16_t) { show_directory(w.slot[1]); return true; }
bool do_md(CommandWords& w, int16_t, int16_t) { return make_directory(w.slot[1]); }
bool do_getrom(CommandWords& w, int16_t, int16_t) { return get_rom(w.slot[1]); }
bool do_getdisk(CommandWords& w, int16_t first, int16_t last) { return get_disk(w.slot[1], first, last); }
bool do_motoroff(CommandWords&, int16_t, int16_t) { return switch_motor(0); }
bool do_motoron(CommandWords&, int16_t, int16_t) { return switch_motor(1); }
bool do_senddisk(CommandWords& w, int16_t first, int16_t last) { return send_disk(w.slot[1], first, last); }
bool do_sendfile(CommandWords& w, int16_t, int16_t) { return send_file(w.slot[1], w.slot[2]); }
bool do_getfile(CommandWords& w, int16_t, int16_t) { return get_file(w.slot[1], w.slot[2]); }
bool do_adfinfo(CommandWords& w, int16_t, int16_t) { return adf_describe(w.slot[1]); }
bool do_verifydisk(CommandWords& w, int16_t first, int16_t last)
{
    VerifyOutcome outcome = verify_disk(w.slot[1], first, last);
    if (outcome == VerifyOutcome::OPEN_FAILED) {
        print_message(MSG_OPEN_FAILED);
    }
    return outcome == VerifyOutcome::ALL_MATCHED;
}

// In the order of testing.
const Command COMMANDS[] = {
    {"help", ArgumentRule::NONE, do_help},
    {"cls", ArgumentRule::NONE, do_cls},
    {"ok", ArgumentRule::NONE, do_ok},
    {"ko", ArgumentRule::NONE, do_ko},
    {"quit", ArgumentRule::NONE, do_quit},
    {"cd", ArgumentRule::NONE, do_cd},
    {"del", ArgumentRule::NONE, do_del},
    {"dir", ArgumentRule::NONE, do_dir},
    {"md", ArgumentRule::NONE, do_md},
    {"getrom", ArgumentRule::FILE_NAME, do_getrom},
    {"getdisk", ArgumentRule::FILE_AND_TRACKS, do_getdisk},
    {"motoroff", ArgumentRule::NONE, do_motoroff},
    {"motoron", ArgumentRule::NONE, do_motoron},
    // A first track alone would write the whole disk.
    {"senddisk", ArgumentRule::FILE_AND_BOTH_TRACKS, do_senddisk},
    {"sendfile", ArgumentRule::FILE_AND_NEW_NAME, do_sendfile},
    {"getfile", ArgumentRule::FILE_AND_NEW_NAME, do_getfile},
    {"adfinfo", ArgumentRule::FILE_NAME, do_adfinfo},
    {"verifydisk", ArgumentRule::FILE_AND_TRACKS, do_verifydisk},
};

// A track word as a track number; false, after a line naming the word,
// for anything but a whole number from FIRST_TRACK to LAST_TRACK.
bool track_from(const char* word, int16_t& track)
{
    int32_t number = 0;
    if (!text_number(word, FIRST_TRACK, LAST_TRACK, number)) {
        console_format("Not a track number (%d to %d): %s\r\n", FIRST_TRACK, LAST_TRACK, word);
        return false;
    }
    track = static_cast<int16_t>(number);
    return true;
}

// The track range of slots 2 and 3; false, after a line saying why, when
// a word is no track number or the range would move nothing. Without a
// last track the range is the whole disk, unless the rule refuses that.
bool tracks_from(ArgumentRule rule, const CommandWords& words, int16_t& first, int16_t& last)
{
    const char* firstWord = words.slot[2];
    const char* lastWord = words.slot[3];
    if (firstWord[0] == '\0') {
        return true;
    }
    int16_t typedFirst;
    if (!track_from(firstWord, typedFirst)) {
        return false;
    }
    if (lastWord[0] == '\0') {
        if (rule == ArgumentRule::FILE_AND_BOTH_TRACKS) {
            console_format("No last track after %s: give both tracks, or neither for the whole disk\r\n",
                           firstWord);
            return false;
        }
        return true;
    }
    int16_t typedLast;
    if (!track_from(lastWord, typedLast)) {
        return false;
    }
    if (typedFirst > typedLast) {
        console_format("The first track is above the last: %s %s\r\n", firstWord, lastWord);
        return false;
    }
    first = typedFirst;
    last = typedLast;
    return true;
}

// Applies the rule; false, after a line saying why, when a required file
// name is missing or the tracks are refused.
bool apply_rule(ArgumentRule rule, CommandWords& words, int16_t& first, int16_t& last)
{
    first = FIRST_TRACK;
    last = LAST_TRACK;
    if (rule == ArgumentRule::NONE) {
        return true;
    }
    if (words.slot[1][0] == '\0') {
        print_message(MSG_NO_FILENAME);
        return false;
    }
    if (rule == ArgumentRule::FILE_AND_TRACKS || rule == ArgumentRule::FILE_AND_BOTH_TRACKS) {
        return drive_word_take(words) && tracks_from(rule, words, first, last);
    }
    if (rule == ArgumentRule::FILE_AND_NEW_NAME && words.slot[2][0] == '\0') {
        text_copy(words.slot[2], words.slot[1], WORD_SIZE);
    }
    return true;
}

} // namespace

CommandRun run_command(CommandWords& words)
{
    for (const Command& command : COMMANDS) {
        if (!text_equal(words.slot[0], command.name)) {
            continue;
        }
        int16_t first;
        int16_t last;
        bool done = apply_rule(command.rule, words, first, last) && command.action(words, first, last);
        sessionAllDone = sessionAllDone && done;
        // The loop ends after quit even when the AMIGA never acknowledged
        // it: a silent server must not keep the user in the program.
        if (command.action == do_quit) {
            return CommandRun::QUIT;
        }
        return done ? CommandRun::DONE : CommandRun::FAILED;
    }
    return words.slot[0][0] == '\0' ? CommandRun::DONE : CommandRun::UNKNOWN;
}

bool session_all_done()
{
    return sessionAllDone;
}

void session_fail()
{
    sessionAllDone = false;
}
