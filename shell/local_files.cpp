/*
 * Carries out the shell's local disk commands by handing the argument word to the platform's
 * directory and file calls and reporting on the console. An empty argument is handled apart: cd
 * reports the current directory, del and md print a message and fail, and dir lists everything.
 * For dir the argument is first rewritten in its own buffer, then used as the search pattern, and
 * the names found are laid out in cells.
 */
#include "shell/local_files.h"

#include "platform/console.h"
#include "platform/files.h"
#include "platform/messages.h"
#include "platform/text.h"
#include "shell/command_words.h"

namespace {

inline constexpr char DRIVE_LETTER_A = 'A';
inline constexpr uint16_t CELL_WIDTH = 16;
inline constexpr uint16_t CELL_NAME_WIDTH = 14;
inline constexpr uint16_t REPORT_SIZE = 240;
const char* const MATCH_EVERYTHING = "*.*";

// target must be a buffer of WORD_SIZE bytes, because the room left is worked out from that size.
void append(char* target, const char* text)
{
    uint16_t length = text_length(target);
    text_copy(target + length, text, static_cast<uint16_t>(WORD_SIZE - length));
}

// One cell of a listing: "  %14s". A longer name (a host's) takes as many
// whole cells as it needs, starting on a fresh row when they do not fit.
void write_cell(const char* name)
{
    uint16_t length = text_length(name);
    if (length <= CELL_NAME_WIDTH) {
        console_format("  %14s", name);
        return;
    }
    // Rounds the name and its two leading spaces up to whole cells: 20 characters give (20 + 2 +
    // 15) / 16 = 2 cells, 32 columns.
    uint16_t cells = static_cast<uint16_t>((length + 2 + CELL_WIDTH - 1) / CELL_WIDTH);
    uint16_t width = static_cast<uint16_t>(cells * CELL_WIDTH);
    // Columns count from 1. At the start of a row no break is written, as it would only add a
    // blank line.
    if (console_column() != 1 && console_column() - 1 + width > CONSOLE_COLUMNS) {
        console_write("\r\n");
    }
    console_format("  %s", name);
    // Pads to the next cell edge so that the following name lines up.
    while ((console_column() - 1) % CELL_WIDTH != 0) {
        console_write(" ");
    }
}

} // namespace

bool change_directory(char* argument)
{
    if (argument[0] != '\0') {
        return dir_change(argument);
    }
    char report[REPORT_SIZE];
    report[0] = static_cast<char>(DRIVE_LETTER_A + dir_current_drive());
    report[1] = ':';
    report[2] = '\\';
    // When the query fails the report stays the bare root, such as C:\, and the command still
    // succeeds.
    if (!dir_current(report + 3, REPORT_SIZE - 3)) {
        report[3] = '\0';
    }
    console_format("Current dir: \"%s\"\r\n", report);
    return true;
}

bool delete_file(char* argument)
{
    if (argument[0] == '\0') {
        print_message(MSG_NO_FILENAME);
        return false;
    }
    if (!file_delete(argument)) {
        console_format("Error deleting \"%s\"\r\n", argument);
        return false;
    }
    return true;
}

void complete_pattern(char* argument)
{
    const char* dot = argument;
    while (*dot != '\0' && *dot != '.') {
        ++dot;
    }
    // Searched as typed only when the first dot is followed by a character
    // other than a dot; otherwise it names a directory to list.
    bool complete = *dot == '\0' || dot[1] == '.' || dot[1] == '\0';
    // GAMES becomes GAMES\*.* and .. becomes ..\*.*, while *.TXT is left as it is.
    if (!complete) {
        return;
    }
    // An empty argument gets no backslash, since \*.* would search the root instead of the current
    // directory.
    if (argument[0] != '\0') {
        append(argument, "\\");
    }
    append(argument, MATCH_EVERYTHING);
}

void show_directory(char* argument)
{
    complete_pattern(argument);
    list_directory(argument);
}

void list_directory(const char* pattern)
{
    console_format("Directory listing of \"%s\":\r\n", pattern);
    char name[DIR_NAME_SIZE];
    bool found = dir_search_first(pattern, name);
    while (found) {
        write_cell(name);
        found = dir_search_next(name);
    }
    console_write("\r\n");
    dir_search_end();
}

bool make_directory(char* argument)
{
    if (argument[0] == '\0') {
        print_message(MSG_NO_DIRNAME);
        return false;
    }
    if (!dir_make(argument)) {
        console_format("Error creating \"%s\"\r\n", argument);
        return false;
    }
    return true;
}
