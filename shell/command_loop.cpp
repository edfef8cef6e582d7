#include "shell/command_loop.h"

#include "platform/console.h"
#include "platform/system.h"
#include "platform/text.h"
#include "shell/command_words.h"
#include "shell/commands.h"
#include "shell/line_input.h"

void command_loop()
{
    CommandWords words;
    char line[WORD_SIZE];
    for (;;) {
        console_write("-> ");
        if (!read_line(line)) {
            return;
        }
        text_lowercase(line);
        system_note(line);
        split_words(line, words);
        if (run_command(words)) {
            return;
        }
    }
}
