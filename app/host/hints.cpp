/*
 * Picks the hint that fits a refusal and hands it to exit_hint_set. A refused device arrives with
 * its errno value, which decides between advice on groups and on choosing another device. Refused
 * ports and rates are recognised by their printed text alone, compared with link_refusal_text.
 */
#include "app/host/hints.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <string>
#include <sys/stat.h>

#include "platform/host/console/exit_hint.h"
#include "serial/link.h"

namespace {

// Debian's group for serial devices.
const char SERIAL_GROUP[] = "dialout";

// The device's group where it opens the device to its members, or the
// group Debian gives serial devices.
std::string group_hint(const std::string& path)
{
    struct stat status {};
    // The group needs both read and write, so mode 0660 passes and 0640 does not; a device of
    // group 0 gets the general advice.
    const bool groupOpens = stat(path.c_str(), &status) == 0 && status.st_gid != 0 &&
                            (status.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    // getgrgid gives null for a number without a group entry, and the general advice then applies
    // too.
    const group* owners = groupOpens ? getgrgid(status.st_gid) : nullptr;
    const std::string name = owners != nullptr ? owners->gr_name : SERIAL_GROUP;
    const std::string who = owners != nullptr ? path + " is open to the group " + name
                                              : std::string("serial devices are usually open to the group ") + SERIAL_GROUP;
    return who + ": add yourself with: sudo usermod -aG " + name + " $USER, then log in again";
}

}  // namespace

void hint_line_refused(const LineRefusal& refusal)
{
    if (!refusal.device || refusal.deviceError == EWOULDBLOCK) return;
    if (refusal.deviceError == EACCES) {
        exit_hint_set(group_hint(refusal.setting));
        return;
    }
    const std::string com = std::to_string(refusal.com);
    exit_hint_set("TOVREL_COM" + com + "=/dev/ttyUSB0 chooses COM" + com + "'s device (tovrel --ports lists them)");
}

void hint_printed(const char* text)
{
    // The whole text must match: a refusal with anything printed around it in the same call sets
    // no hint.
    if (std::strcmp(text, link_refusal_text(LINK_BAD_IRQ)) == 0) {
        exit_hint_set("ports are 1 to 4, and TOVREL_COM1=/dev/ttyUSB0 chooses COM1's device "
                      "(tovrel --ports lists them)");
    } else if (std::strcmp(text, link_refusal_text(LINK_BAD_RATE)) == 0) {
        exit_hint_set("rates are numbers 0 to 9: 0 = 110, 1 = 300, 2 = 1200, 3 = 2400, 4 = 4800, "
                      "5 = 9600, 6 = 19200, 7 = 38400, 8 = 57600, 9 = 115200 bit/s");
    }
}
