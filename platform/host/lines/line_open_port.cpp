// Opening a COM port's line at start-up and again after it went, the same
// on every platform; the setting and its backend are the platform's.
#include <string>

#include "platform/host/lines/line_open.h"
#include "platform/host/lines/line_setting.h"
#include "platform/host/lines/line_trace.h"
#include "platform/system.h"

namespace {

constexpr int EXIT_FAILED = 1;

// Told about a port that would not open at start-up.
LineRefusalHandler refusalHandler = nullptr;

}  // namespace

void line_register_refusal_handler(LineRefusalHandler handler)
{
    refusalHandler = handler;
}

std::unique_ptr<Line> line_open_port(int com)
{
    PortSetting port;
    std::string refusal;
    if (!read_port_setting(com, port, refusal) || !line_trace_start(refusal)) {
        const std::string message = refusal + "\n";
        system_print(message.c_str());
        system_exit(EXIT_FAILED);
    }
    OpenError error;
    std::unique_ptr<Line> line = open_setting(com, port, OpenMode::START, error);
    if (line == nullptr) {
        const std::string message = port.described + ": " + error.reason + "\n";
        system_print(message.c_str());
        if (refusalHandler != nullptr) {
            refusalHandler(LineRefusal{com, port.setting, error.reason, error.deviceRefused, error.deviceError});
        }
        system_exit(EXIT_FAILED);
    }
    line_trace_mark(port.described);
    return line_trace_wrap(std::move(line));
}

std::unique_ptr<Line> line_reopen_port(int com, std::string& reason)
{
    PortSetting port;
    std::string refusal;
    if (!read_port_setting(com, port, refusal)) {
        reason = refusal;
        return nullptr;
    }
    OpenError error;
    std::unique_ptr<Line> line = open_setting(com, port, OpenMode::REOPEN, error);
    // Still coming: what it waits for. Failed: the setting and why.
    reason = line != nullptr ? error.reason : port.given + ": " + error.reason;
    return line_trace_wrap(std::move(line));
}
