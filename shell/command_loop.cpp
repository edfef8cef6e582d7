/*
 * Each typed line is lowercased, split into words and handed to run_command. Faults on the way go
 * to system_line_fault, whose verdict decides whether the loop goes on; a verdict other than GO_ON
 * also marks the session failed.
 */
#include "shell/command_loop.h"

#include "platform/console.h"
#include "platform/system.h"
#include "platform/text.h"
#include "shell/command_words.h"
#include "shell/commands.h"
#include "shell/line_input.h"

namespace {

// A line that the platform does not let go on counts as failed.
void count_verdict(LineVerdict verdict)
{
    if (verdict != LineVerdict::GO_ON) {
        session_fail();
    }
}

} // namespace

void command_loop()
{
    CommandWords words;
    char line[WORD_SIZE];
    for (;;) {
        console_write("-> ");
        LineRead read = read_line(line);
        if (read == LineRead::ENDED) {
            system_line_fault(LineFault::INPUT_ENDED, "");
            return;
        }
        // Must come before the split: run_command compares the first word exactly with lower-case
        // names, so "HELP" would otherwise match nothing.
        text_lowercase(line);
        system_note(line);
        split_words(line, words);
        LineVerdict verdict = LineVerdict::GO_ON;
        if (read != LineRead::WHOLE) {
            // Not the line as typed: whether it runs is the platform's word.
            verdict = system_line_fault(read == LineRead::CUT ? LineFault::CUT : LineFault::UNTYPABLE, line);
            count_verdict(verdict);
        }
        if (verdict == LineVerdict::GO_ON) {
            CommandRun run = run_command(words);
            if (run == CommandRun::QUIT) {
                return;
            }
            if (run == CommandRun::UNKNOWN) {
                // run_command leaves the session's result alone for an unknown name, so such a
                // line counts as failed only through this verdict.
                verdict = system_line_fault(LineFault::UNKNOWN_COMMAND, words.slot[0]);
            } else if (run == CommandRun::FAILED) {
                verdict = system_line_fault(LineFault::FAILED, line);
            }
            count_verdict(verdict);
        }
        if (verdict == LineVerdict::STOP) {
            return;
        }
    }
}
