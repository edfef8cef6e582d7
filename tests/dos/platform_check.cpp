// PLATCHK.COM: the DOS platform's own operations, checked inside DOS. Each
// check prints "ok NAME" or "FAIL NAME" on standard output; the exit status
// is the number of failures. Run in a directory that holds SEEN.TXT (any
// content) and, on standard input, the bytes of keys.txt.
#include "platform/console.h"
#include "platform/files.h"
#include "platform/pc.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/dos/dos_call.h"
#include "shell/startup.h"

namespace {

// Runs the platform's file, directory, console, key and clock operations in groups and compares
// their results with known values. Every result goes through check, which prints it and adds
// failures to this shared counter, and program_main returns the counter. A failure does not stop
// the run. Within a group the order matters, since checks build on the file, cursor position or
// input bytes that earlier ones left.
int16_t failures = 0;

// 1573040 ticks of about 54.9 ms make 24 hours, after which the BIOS count starts again at 0.
constexpr uint32_t TICKS_PER_DAY = 0x1800B0;
constexpr uint32_t TICKS_AFTER_MIDNIGHT = 1; // two ticks later: 110 ms

void far_write_long(uint16_t segment, uint16_t offset, uint32_t value)
{
    // ES is saved and put back because the compiler is not told that it changes. All operands sit
    // in registers, so the push cannot shift a stack address among them, and the offset is in BX
    // because 16-bit addressing accepts only a few registers as a base.
    asm volatile("pushw %%es\n\t"
                 "movw %w0, %%es\n\t"
                 "movl %1, %%es:(%w2)\n\t"
                 "popw %%es"
                 :
                 : "r"(segment), "r"(value), "b"(offset)
                 : "memory");
}

void check(bool passed, const char* name)
{
    system_print(passed ? "ok " : "FAIL ");
    system_print(name);
    system_print("\n");
    if (!passed) {
        ++failures;
    }
}

bool same_bytes(const char* a, const char* b, uint16_t size)
{
    for (uint16_t i = 0; i < size; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

void check_files()
{
    const char data[] = "0123456789";
    FileHandle file = file_open("check.bin", FileMode::CREATE);
    check(file != FILE_NONE, "create");
    // The array has an eleventh byte, the terminating zero, which stays out of the file so that
    // the later positions and lengths come to 10.
    check(file_write(file, data, 10) == 10, "write");
    check(file_write(file, data, 0) == 0, "write nothing");
    uint32_t position = 0;
    check(file_tell(file, &position) && position == 10, "tell after write");
    check(file_close(file), "close");

    file = file_open("check.bin", FileMode::UPDATE);
    check(file != FILE_NONE, "open update");
    // Replaces bytes 4 and 5, so "0123456789" becomes "0123ab6789" with its length unchanged.
    check(file_seek(file, 4, SeekFrom::START) && file_write(file, "ab", 2) == 2, "overwrite inside");
    check(file_seek(file, 0, SeekFrom::END) && file_tell(file, &position) && position == 10,
          "seek end keeps length");
    file_close(file);

    char buffer[16] = {};
    file = file_open("check.bin", FileMode::READ);
    // Asking for 16 bytes of a 10-byte file must give the short count 10, and the next read 0
    // rather than an error.
    check(file_read(file, buffer, 16) == 10 && same_bytes(buffer, "0123ab6789", 10), "read back");
    check(file_read(file, buffer, 16) == 0, "read at end");
    check(file_write(file, data, 1) == -1, "write to read-only handle fails");
    file_close(file);

    check(file_open("missing.bin", FileMode::READ) == FILE_NONE, "open missing");
    // check.bin still exists here and matches the pattern, so the refusal cannot come from finding
    // nothing to delete.
    check(!file_delete("*.bin"), "delete refuses wildcards");
    check(file_delete("check.bin") && file_open("check.bin", FileMode::READ) == FILE_NONE,
          "delete");
    check(!file_delete("check.bin"), "delete missing");
}

// Names DOS resolves to a device, in any directory and with any extension,
// are no file for any use; names that only start like one are files.
void check_devices()
{
    const char* const devices[] = {"con", "AUX", "prn", "nul", "com1", "Com4", "lpt1", "lpt3", "clock$",
                                   "con.txt", "nul.", "c:\\sub\\com1.bin", "c:com2", "lpt2:", "/com3"};
    // One result covers all names and all ways of opening; after the first name that opens, the
    // rest are no longer tried.
    bool refused = true;
    for (const char* name : devices) {
        refused = refused && file_open(name, FileMode::READ) == FILE_NONE &&
                  file_open(name, FileMode::UPDATE) == FILE_NONE &&
                  file_open(name, FileMode::CREATE) == FILE_NONE;
        refused = refused && file_open_fetch(name, false) == FILE_NONE && file_open_fetch(name, true) == FILE_NONE;
    }
    check(refused, "device names refused");
    // An installed driver's device (DOSBox's EMS driver): refused once open.
    check(file_open("EMMXXXX0", FileMode::READ) == FILE_NONE, "driver device refused");
    const char* const likeDevices[] = {"console.bin", "com10", "nullx.txt", "lpt4"};
    bool files = true;
    for (const char* name : likeDevices) {
        FileHandle file = file_open(name, FileMode::CREATE);
        files = files && file != FILE_NONE && file_close(file) && file_delete(name);
    }
    check(files, "names like devices are files");
}

void check_directories()
{
    char path[DIR_NAME_SIZE];
    // The path comes without a leading backslash, so the root is an empty string. The program must
    // therefore be started in the root of drive C, which counts as 2 because A is 0.
    check(dir_current(path, sizeof path) && path[0] == 0, "root is empty");
    check(dir_current_drive() == 2, "drive C");
    // Nothing here removes the directory again, so this passes only where no "sub" exists yet.
    check(dir_make("sub"), "make");
    check(!dir_make("sub"), "make existing");
    check(dir_change("sub") && dir_current(path, sizeof path) && text_equal(path, "SUB"), "change");
    check(!dir_change("nowhere"), "change missing");
    FileHandle file = file_open("inner.txt", FileMode::CREATE);
    file_close(file);
    check(dir_change("..") && dir_current(path, sizeof path) && path[0] == 0, "change up");

    char name[DIR_NAME_SIZE];
    // A pattern without wildcards matches a single entry, so the search must end right after it.
    check(dir_search_first("SEEN.TXT", name) && text_equal(name, "SEEN.TXT"), "search exact");
    check(!dir_search_next(name), "search exact ends");
    bool sawDirectory = false;
    bool sawSeen = false;
    for (bool found = dir_search_first("*.*", name); found; found = dir_search_next(name)) {
        sawDirectory = sawDirectory || text_equal(name, "SUB");
        sawSeen = sawSeen || text_equal(name, "SEEN.TXT");
    }
    check(sawSeen && !sawDirectory, "search skips directories");
    check(!dir_search_first("*.xyz", name), "search matching nothing");
}

void check_console()
{
    console_clear();
    check(console_column() == 1 && console_row() == 1, "clear homes");
    // Each check starts from the cursor the last one left: "abc" reaches column 4, CR returns to 1
    // and X moves on to 2.
    console_write("abc\rX");
    check(console_column() == 2 && console_row() == 1, "CR to column 1");
    console_write("\n");
    check(console_column() == 2 && console_row() == 2, "LF keeps column");
    console_write("\b\b");
    check(console_column() == 1, "BS stops at column 1");
    // y and z fill columns 79 and 80 of row 3, and the cursor must wrap at once, without waiting
    // for another character.
    console_move(79, 3);
    console_write("yz");
    check(console_column() == 1 && console_row() == 4, "wrap past last column");
    check(console_rows() == 25, "rows");
    console_move(1, console_rows());
    console_write("\n");
    check(console_row() == console_rows(), "scroll at last row");
    console_move(1, 5);
    // Three bytes take one cell each, from column 1 to 4; a tab that jumped to a tab stop would
    // end further right.
    console_write("\x01\t.");
    check(console_column() == 4, "control bytes shown as glyphs");
}

// keys.txt holds "a", CR LF, "b", LF, ESC, "c", CR LF, ESC, "d", CR, then
// ^Z and junk.
void check_keys()
{
    check(console_read_key() == 'a', "key a");
    check(console_read_key() == KEY_ENTER, "CR LF one Enter");
    // Looking for a break must not swallow the b that it finds instead of Esc.
    check(!console_take_break() && console_read_key() == 'b', "other key stays typed");
    check(console_read_key() == KEY_ENTER, "LF an Enter");
    check(console_take_break(), "Esc taken as break");
    check(console_read_key() == 'c', "after break");
    // The Enter may be reported at the CR with its LF still unread, and that LF must not hide the
    // Esc behind it.
    check(console_read_key() == KEY_ENTER && console_take_break(), "break right after CR LF");
    check(console_read_key() == 'd' && console_read_key() == KEY_ENTER, "lone CR an Enter");
    check(console_read_key() == KEY_END_OF_INPUT, "end at ^Z");
    // The junk after ^Z must never turn up as keys.
    check(console_read_key() == KEY_END_OF_INPUT, "end stays");
}

void check_system()
{
    const char* comspec = system_setting("comspec");
    check(comspec != nullptr && comspec[0] != 0, "setting in any case");
    check(system_setting("TOVREL_NOT_SET") == nullptr, "setting unset");
    uint32_t start = system_millis();
    uint32_t now = start;
    // The limit of 100 rounds, about 5.5 seconds at most, ends the loop even if the clock stands
    // still.
    for (uint16_t i = 0; i < 100 && now - start < 110; ++i) {
        pc_idle(); // the timer wakes it at least every 55 ms
        now = system_millis();
    }
    check(now - start >= 110, "clock advances");

    // Midnight as the BIOS has it: the tick count goes back to 0 (DOSBox's
    // own BIOS never wraps, so the test sets the counts itself).
    pc_disable_interrupts();
    // With interrupts off, the timer cannot change the count between a write and the reading after
    // it. The count goes from the day's last tick to 1, which is two ticks or about 110 ms, so 100
    // to 120 allows for rounding.
    far_write_long(BIOS_DATA_SEGMENT, BIOS_TIMER_TICKS, TICKS_PER_DAY - 1);
    uint32_t beforeMidnight = system_millis();
    far_write_long(BIOS_DATA_SEGMENT, BIOS_TIMER_TICKS, TICKS_AFTER_MIDNIGHT);
    uint32_t afterMidnight = system_millis();
    pc_enable_interrupts();
    check(afterMidnight - beforeMidnight >= 100 && afterMidnight - beforeMidnight <= 120,
          "clock runs on past midnight");
    FarPointer timer = pc_get_vector(8);
    pc_set_vector(0x66, timer);
    FarPointer copy = pc_get_vector(0x66);
    check(copy.offset == timer.offset && copy.segment == timer.segment, "vectors");
}

} // namespace

// Expects to be started with the words one and two; args[0] is the first of them, not the
// program's name. Other arguments count as one failure and the groups still run.
int16_t program_main(int16_t count, const char* const* args)
{
    check(count == 2 && text_equal(args[0], "one") && text_equal(args[1], "two"), "arguments");
    check_files();
    check_devices();
    check_directories();
    check_console();
    check_keys();
    check_system();
    return failures;
}
