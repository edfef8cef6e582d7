#include "shell/commands.h"

#include "platform/console.h"
#include "platform/text.h"
#include "shell/adf_info.h"
#include "shell/help.h"
#include "shell/local_files.h"
#include "shell/messages.h"
#include "transfer/control.h"
#include "transfer/disk.h"
#include "transfer/file_transfer.h"
#include "transfer/rom.h"

namespace {

inline constexpr int16_t FIRST_TRACK = 0;
inline constexpr int16_t LAST_TRACK = 159;

enum class ArgumentRule : uint8_t {
    NONE,
    FILE_NAME,            // slot 1 required
    FILE_AND_TRACKS,      // slot 1 required; slots 2 and 3 a track range
    FILE_AND_NEW_NAME,    // slot 1 required; slot 2 defaults to slot 1
};

enum class Outcome : uint8_t { GO_ON, END_LOOP };

// Actions see the line's words with the argument rule applied.
using CommandAction = Outcome (*)(CommandWords& words, int16_t first, int16_t last);

struct Command {
    const char* name;
    ArgumentRule rule;
    CommandAction action;
};

Outcome do_help(CommandWords&, int16_t, int16_t) { show_help(); return Outcome::GO_ON; }
Outcome do_cls(CommandWords&, int16_t, int16_t) { console_clear(); return Outcome::GO_ON; }
Outcome do_ok(CommandWords&, int16_t, int16_t) { send_ok(); return Outcome::GO_ON; }
Outcome do_ko(CommandWords&, int16_t, int16_t) { send_ko(); return Outcome::GO_ON; }
// The loop ends after quit even when the AMIGA never acknowledged it: a
// silent server must not keep the user in the program.
Outcome do_quit(CommandWords&, int16_t, int16_t) { quit_server(); return Outcome::END_LOOP; }
Outcome do_cd(CommandWords& w, int16_t, int16_t) { change_directory(w.slot[1]); return Outcome::GO_ON; }
Outcome do_del(CommandWords& w, int16_t, int16_t) { delete_file(w.slot[1]); return Outcome::GO_ON; }
Outcome do_dir(CommandWords& w, int16_t, int16_t) { show_directory(w.slot[1]); return Outcome::GO_ON; }
Outcome do_md(CommandWords& w, int16_t, int16_t) { make_directory(w.slot[1]); return Outcome::GO_ON; }
Outcome do_getrom(CommandWords& w, int16_t, int16_t) { get_rom(w.slot[1]); return Outcome::GO_ON; }
Outcome do_getdisk(CommandWords& w, int16_t first, int16_t last) { get_disk(w.slot[1], first, last); return Outcome::GO_ON; }
Outcome do_motoroff(CommandWords&, int16_t, int16_t) { set_motor(0); return Outcome::GO_ON; }
Outcome do_motoron(CommandWords&, int16_t, int16_t) { set_motor(1); return Outcome::GO_ON; }
Outcome do_senddisk(CommandWords& w, int16_t first, int16_t last) { send_disk(w.slot[1], first, last); return Outcome::GO_ON; }
Outcome do_sendfile(CommandWords& w, int16_t, int16_t) { send_file(w.slot[1], w.slot[2]); return Outcome::GO_ON; }
Outcome do_getfile(CommandWords& w, int16_t, int16_t) { get_file(w.slot[1], w.slot[2]); return Outcome::GO_ON; }
Outcome do_adfinfo(CommandWords& w, int16_t, int16_t) { adf_describe(w.slot[1]); return Outcome::GO_ON; }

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
    {"senddisk", ArgumentRule::FILE_AND_TRACKS, do_senddisk},
    {"sendfile", ArgumentRule::FILE_AND_NEW_NAME, do_sendfile},
    {"getfile", ArgumentRule::FILE_AND_NEW_NAME, do_getfile},
    {"adfinfo", ArgumentRule::FILE_NAME, do_adfinfo},
};

// Applies the rule; false when a required file name is missing.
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
    if (rule == ArgumentRule::FILE_AND_TRACKS && words.slot[2][0] != '\0' && words.slot[3][0] != '\0') {
        first = static_cast<int16_t>(text_decimal(words.slot[2]));
        last = static_cast<int16_t>(text_decimal(words.slot[3]));
    }
    if (rule == ArgumentRule::FILE_AND_NEW_NAME && words.slot[2][0] == '\0') {
        text_copy(words.slot[2], words.slot[1], WORD_SIZE);
    }
    return true;
}

} // namespace

bool run_command(CommandWords& words)
{
    for (const Command& command : COMMANDS) {
        if (!text_equal(words.slot[0], command.name)) {
            continue;
        }
        int16_t first;
        int16_t last;
        if (!apply_rule(command.rule, words, first, last)) {
            return false;
        }
        return command.action(words, first, last) == Outcome::END_LOOP;
    }
    return false;
}
