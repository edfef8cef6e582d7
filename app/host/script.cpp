/*
 * Says why a shell line was refused or failed and returns the verdict on what happens next, and
 * turns one string of commands into keys that read like typed lines. Verdicts on failed lines pass
 * through one shared flag, set beforehand by script_stop_on_failure, which can turn them into
 * STOP. The splitting neither reads nor changes that flag.
 */
#include "app/host/script.h"

#include "platform/host/console/console_glyphs.h"
#include "platform/host/console/console_host.h"
#include "shell/command_words.h"

namespace {

constexpr char COMMAND_SEPARATOR = ';';
constexpr char LINE_END = '\n';
const char BLANKS[] = " \t";

bool stopOnFailure = false;

// A line of the PC's bytes as the host's UTF-8, quoted.
std::string quoted(const char* line)
{
    return "'" + console_host_name(line) + "'";
}

// otherwise is the verdict while the flag is off. Callers with a message of their own print it
// first, so the line about stopping comes second.
LineVerdict failed(const char* line, LineVerdict otherwise)
{
    if (!stopOnFailure) {
        return otherwise;
    }
    console_tell("stopped at " + quoted(line) + ", which failed");
    return LineVerdict::STOP;
}

} // namespace

void script_stop_on_failure(bool stop)
{
    stopOnFailure = stop;
}

std::string script_commands(const std::string& text)
{
    std::string keys;
    size_t start = 0;
    // The <= allows a pass over an empty tail, and end + 1 then ends the loop. " dir ; ;quit"
    // gives dir and quit, each with a line end; the blank piece between them gives nothing.
    while (start <= text.size()) {
        size_t end = text.find(COMMAND_SEPARATOR, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string command = text.substr(start, end - start);
        size_t first = command.find_first_not_of(BLANKS);
        if (first != std::string::npos) {
            size_t last = command.find_last_not_of(BLANKS);
            keys += command.substr(first, last - first + 1) + LINE_END;
        }
        start = end + 1;
    }
    return keys;
}

LineVerdict script_line_fault(LineFault fault, const char* line)
{
    switch (fault) {
    case LineFault::CUT:
        console_tell("line longer than " + std::to_string(LINE_CHARS_MAX) + " characters, not run: " + quoted(line));
        return failed(line, LineVerdict::REFUSE);
    case LineFault::UNTYPABLE:
        console_tell(console_take_untypable() + ": not in the PC's code page (437), line not run: " + quoted(line));
        return failed(line, LineVerdict::REFUSE);
    case LineFault::UNKNOWN_COMMAND:
        console_tell("unknown command " + quoted(line));
        return failed(line, LineVerdict::REFUSE);
    case LineFault::FAILED:
        return failed(line, LineVerdict::GO_ON);
    // Does not pass through failed, so the answer is GO_ON even with the flag set.
    case LineFault::INPUT_ENDED:
        console_tell("input ended without quit: the AMIGA's server program is still running");
        return LineVerdict::GO_ON;
    }
    return LineVerdict::GO_ON;
}
