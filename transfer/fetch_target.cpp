/*
 * Takes a fetch's PC file from opening to its end and tells the user what became of it. fetch_open
 * looks at the existing file first, then reports leftover temporaries, then opens the new one; the
 * closing messages rely on what it recorded in the target. Committing or discarding sets
 * target.file to FILE_NONE, so a later discard does nothing. The list of directory hashes lasts
 * across fetches and keeps the leftover report from repeating.
 */
#include "transfer/fetch_target.h"

#include "platform/console.h"
#include "platform/messages.h"
#include "transfer/protocol.h"

namespace {

// The directories whose leftover temporaries this session has named, by a
// hash of the directory's path.
inline constexpr uint16_t TOLD_DIRECTORIES = 16;
inline constexpr uint32_t HASH_START = 2166136261u;
inline constexpr uint32_t HASH_FACTOR = 16777619u;
inline constexpr uint16_t CURRENT_PATH_SIZE = 80;

uint32_t toldDirectories[TOLD_DIRECTORIES];
uint16_t toldCount = 0;

bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

uint32_t hash_char(uint32_t hash, char c)
{
    if (c == '/') {
        c = '\\';
    }
    if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
    }
    return (hash ^ static_cast<uint8_t>(c)) * HASH_FACTOR;
}

uint32_t hash_text(uint32_t hash, const char* text, uint16_t length)
{
    for (uint16_t i = 0; i < length && text[i] != '\0'; ++i) {
        hash = hash_char(hash, text[i]);
    }
    return hash;
}

// The directory that name is in, as drive, current directory when name is
// relative, and name's own directory part.
uint32_t directory_hash(const char* name)
{
    uint16_t start = 0;
    char drive = static_cast<char>('A' + dir_current_drive());
    if (name[0] != '\0' && name[1] == ':') {
        drive = name[0];
        start = 2;
    }
    uint16_t end = start;
    for (uint16_t i = start; name[i] != '\0'; ++i) {
        if (is_separator(name[i])) {
            end = static_cast<uint16_t>(i + 1);
        }
    }
    uint32_t hash = hash_char(HASH_START, drive);
    // The added separators make a relative name match its full form: on drive C, with WORK from
    // dir_current, A.ADF also hashes as C\WORK\.
    if (!is_separator(name[start])) {
        char current[CURRENT_PATH_SIZE];
        if (dir_current(current, CURRENT_PATH_SIZE)) {
            hash = hash_char(hash, '\\');
            hash = hash_text(hash, current, CURRENT_PATH_SIZE);
        }
        hash = hash_char(hash, '\\');
    }
    return hash_text(hash, name + start, static_cast<uint16_t>(end - start));
}

// Names the temporaries beside name that a fetch left when it was cut off,
// once a session for each directory. They stay: one may be the only copy.
void say_leftovers(const char* name)
{
    uint32_t hash = directory_hash(name);
    for (uint16_t i = 0; i < toldCount; ++i) {
        if (toldDirectories[i] == hash) {
            return;
        }
    }
    // Recorded even if the search finds nothing. Once 16 are held, a further directory is still
    // searched, but at every fetch.
    if (toldCount < TOLD_DIRECTORIES) {
        toldDirectories[toldCount++] = hash;
    }
    char leftover[DIR_NAME_SIZE];
    for (bool found = file_leftover_first(name, leftover); found; found = file_leftover_next(leftover)) {
        console_format("%s is left from a fetch that did not finish\r\n", leftover);
    }
}

} // namespace

void fetch_say_kept(const FetchTarget& target)
{
    if (target.existed) {
        console_format("Nothing was stored: %s keeps its old content.\r\n", target.name);
    } else {
        console_format("Nothing was stored: no file %s was made.\r\n", target.name);
    }
}

bool fetch_open(FetchTarget& target, const char* name, bool keep)
{
    // Only the pointer is kept: the caller's string must outlive the target.
    target.name = name;
    FileHandle existing = file_open(name, FileMode::READ);
    target.existed = existing != FILE_NONE;
    target.held = false;
    if (target.existed) {
        uint32_t size = 0;
        target.held = file_seek(existing, 0, SeekFrom::END) && file_tell(existing, &size) && size != 0;
        file_close(existing);
    }
    // Done before the new temporary exists, so that one cannot be listed as a leftover.
    say_leftovers(name);
    target.file = file_open_fetch(name, keep);
    if (target.file == FILE_NONE) {
        print_message(MSG_OPEN_FAILED);
        return false;
    }
    return true;
}

bool fetch_commit(FetchTarget& target)
{
    bool committed = file_commit(target.file);
    // Cleared whether or not the commit succeeded: the handle is not used again.
    target.file = FILE_NONE;
    if (!committed) {
        fetch_write_failed();
        fetch_say_kept(target);
    }
    return committed;
}

void fetch_abandon(FetchTarget& target)
{
    fetch_discard(target);
    fetch_say_kept(target);
}

void fetch_discard(FetchTarget& target)
{
    if (target.file != FILE_NONE) {
        file_abandon(target.file);
        target.file = FILE_NONE;
    }
}

void fetch_write_failed()
{
    write_final_line(WRITE_FAILED_TEXT);
}

void fetch_say_dropping()
{
    // write_final_line starts with a carriage return and pads with spaces, which covers the
    // progress line.
    write_final_line("The PC's disk is full: the rest is taken and dropped to keep the AMIGA in step");
    console_write("(Esc stops, Esc again abandons)\r\n");
}
