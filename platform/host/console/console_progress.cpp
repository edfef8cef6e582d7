#include "platform/host/console/console_progress.h"

#include <cinttypes>
#include <cstdio>

namespace {

constexpr int64_t KIB = 1024;
constexpr int64_t MIB = 1024 * KIB;
constexpr int SECONDS_PER_MINUTE = 60;
constexpr int SECONDS_PER_HOUR = 3600;
constexpr int PERCENT = 100;
constexpr auto UPDATE_EVERY = std::chrono::milliseconds(250);
constexpr char TITLE_START[] = "\x1b]2;";
constexpr char TITLE_END[] = "\x07";
constexpr char TITLE_SAVE[] = "\x1b[22;0t";
constexpr char TITLE_RESTORE[] = "\x1b[23;0t";
constexpr char PLAIN_TITLE[] = "tovrel";

std::string amount(double bytes)
{
    char text[32];
    if (bytes >= MIB) {
        std::snprintf(text, sizeof text, "%.1f MiB", bytes / MIB);
    } else if (bytes >= KIB) {
        std::snprintf(text, sizeof text, "%.1f KiB", bytes / KIB);
    } else {
        std::snprintf(text, sizeof text, "%.0f bytes", bytes);
    }
    return text;
}

std::string duration(double seconds)
{
    int64_t whole = static_cast<int64_t>(seconds + 0.5);
    char text[32];
    if (whole >= SECONDS_PER_HOUR) {
        std::snprintf(text, sizeof text, "%" PRId64 ":%02d:%02d", whole / SECONDS_PER_HOUR,
            static_cast<int>(whole % SECONDS_PER_HOUR / SECONDS_PER_MINUTE), static_cast<int>(whole % SECONDS_PER_MINUTE));
    } else {
        std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(whole / SECONDS_PER_MINUTE),
            static_cast<int>(whole % SECONDS_PER_MINUTE));
    }
    return text;
}

} // namespace

std::string console_progress_text(int64_t done, int64_t total, double seconds)
{
    if (total <= 0) {
        return PLAIN_TITLE;
    }
    if (done > total) {
        done = total;
    }
    std::string text = std::string(PLAIN_TITLE) + ": " + std::to_string(done * PERCENT / total) + "% of "
        + amount(static_cast<double>(total));
    if (done > 0 && seconds > 0) {
        double rate = static_cast<double>(done) / seconds;
        text += ", " + amount(rate) + "/s";
        text += done < total ? ", " + duration(static_cast<double>(total - done) / rate) + " left" : ", done";
    }
    return text;
}

std::string ProgressTitle::update(int64_t done, int64_t total, Clock::time_point now)
{
    std::string bytes;
    // A count that starts again, or another total, is the next transfer.
    bool fresh = done < lastDone || total != lastTotal;
    if (fresh) {
        started = now;
    }
    bool finished = done >= total && lastDone < total;
    lastDone = done;
    lastTotal = total;
    if (!showing) {
        bytes += TITLE_SAVE;
        showing = true;
    } else if (!fresh && !finished && now - lastShown < UPDATE_EVERY) {
        return bytes;
    }
    lastShown = now;
    double seconds = std::chrono::duration<double>(now - started).count();
    bytes += TITLE_START + console_progress_text(done, total, seconds) + TITLE_END;
    return bytes;
}

std::string ProgressTitle::end()
{
    if (!showing) {
        return {};
    }
    showing = false;
    lastDone = -1;
    lastTotal = -1;
    // Set plainly first: a terminal without a title stack keeps that one.
    return std::string(TITLE_START) + PLAIN_TITLE + TITLE_END + TITLE_RESTORE;
}
