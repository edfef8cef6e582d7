/*
 * Prints the help as two fixed blocks of lines with a key wait between them, so that a person can
 * read the first before the second follows.
 */
#include "shell/help.h"

#include "platform/console.h"

namespace {

// The prompt is the block's last line, so it must stay last, and it is printed even when no key is
// then waited for.
const char* const HELP_FIRST_BLOCK[] = {
    "HELP:",
    "   Cls",
    "      Clears screen",
    "   Help",
    "      This text",
    "   Quit",
    "      Quits this and the server program",
    "IBM:",
    "   Del <filename> (No wildcars allowed)",
    "      Erases a IBM file",
    "   Dir (Wildcards allowed)",
    "      Lists files on current IBM directory",
    "   Cd [new directory]",
    "      Changes and reports current IBM directory",
    "--- Press any key ---",
};

// Nothing ties these lines to the command table that run_command searches: a command added or
// changed there needs its text changed here by hand.
const char* const HELP_SECOND_BLOCK[] = {
    "AMIGA:",
    "   Motoron",
    "      Turns DF0: led on",
    "   Motoroff",
    "      Turns DF0: led off",
    "BOTH:",
    "   Getdisk <filename.ADF> [1st track last track]",
    "      Copies a disk in DF0: on the AMIGA to an .ADF file on the IBM",
    "   Getfile <orig filename> [new name]",
    "      Copies a file on the AMIGA to a file on the IBM",
    "   Getrom <filename>",
    "      Copies the AMIGA ROM to a .ROM file on the IBM",
    "   Senddisk <filename> [1st track last track]",
    "      Copies an .ADF file on the IBM to a disk in DF0: on the AMIGA",
    "   Sendfile <orig filename> [new filename]",
    "      Copies a file from the IBM to the AMIGA",
    "   Adfinfo <filename.ADF>",
    "      Describes an .ADF file on the IBM: size, DOS type, boot block, volume",
    "   Verifydisk <filename.ADF> [1st track last track]",
    "      Compares a disk in DF0: on the AMIGA with an .ADF file on the IBM",
};

// N is deduced from the array passed in, so a block can gain or lose lines without a count to keep
// in step.
template <unsigned N>
void write_lines(const char* const (&lines)[N])
{
    for (const char* line : lines) {
        console_write(line);
        console_write("\r\n");
    }
}

} // namespace

void show_help()
{
    write_lines(HELP_FIRST_BLOCK);
    // A script's next byte belongs to its next line, not to the pause.
    if (console_keys_typed()) {
        // Whichever key comes is dropped here, so it does not turn up in the next command line.
        console_read_key();
    }
    write_lines(HELP_SECOND_BLOCK);
}
