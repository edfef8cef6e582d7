// The hints after a refusal at start-up, for tovrel.exe: which setting
// chooses another COM port, and where the list of them is.
#include "app/host/hints.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "platform/host/console/exit_hint.h"
#include "serial/link.h"

void hint_line_refused(const LineRefusal& refusal)
{
    // Another program holds the port: only closing it helps.
    if (!refusal.device || refusal.deviceError == ERROR_ACCESS_DENIED || refusal.deviceError == ERROR_SHARING_VIOLATION) {
        return;
    }
    const std::string com = std::to_string(refusal.com);
    exit_hint_set("TOVREL_COM" + com + "=COM5 chooses COM" + com + "'s port (tovrel --ports lists them)");
}

void hint_printed(const char* text)
{
    if (std::strcmp(text, link_refusal_text(LINK_BAD_IRQ)) == 0) {
        exit_hint_set("ports are 1 to 4, and TOVREL_COM1=COM5 chooses COM1's port (tovrel --ports lists them)");
    } else if (std::strcmp(text, link_refusal_text(LINK_BAD_RATE)) == 0) {
        exit_hint_set("rates are numbers 0 to 9: 0 = 110, 1 = 300, 2 = 1200, 3 = 2400, 4 = 4800, "
                      "5 = 9600, 6 = 19200, 7 = 38400, 8 = 57600, 9 = 115200 bit/s");
    }
}
