/*
 * Turns a transfer's byte counts and elapsed seconds into text for a title, a status row or a
 * plain line, and decides when a new report is worth showing. The text functions keep no state.
 * ProgressPace and ProgressTitle remember the last count and total to notice a new transfer, with
 * -1 standing for none, and take the time from the caller. Nothing here writes to the terminal:
 * the caller must output the returned bytes, in order.
 */
#include "platform/host/console/console_progress.h"

#include <algorithm>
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
// These push and pop the title on the terminal's own stack, so each save sent by update needs the
// one restore sent by end.
constexpr char TITLE_SAVE[] = "\x1b[22;0t";
constexpr char TITLE_RESTORE[] = "\x1b[23;0t";
constexpr char PLAIN_TITLE[] = "tovrel";

// Takes a double so that sizes and rates share it: 901120 gives "880.0 KiB".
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
    // Rounding comes before the choice of form, so 3599.6 seconds reads "1:00:00" and not "60:00".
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
    // The division rounds down, so 100% appears only once done has reached total.
    std::string text = std::string(PLAIN_TITLE) + ": " + std::to_string(done * PERCENT / total) + "% of "
        + amount(static_cast<double>(total));
    // Both must be above zero, since the time left divides by the rate. With 1000 of 4000 bytes
    // done in 2 seconds the rate is 500, and the other 3000 take "0:06".
    if (done > 0 && seconds > 0) {
        double rate = static_cast<double>(done) / seconds;
        text += ", " + amount(rate) + "/s";
        text += done < total ? ", " + duration(static_cast<double>(total - done) / rate) + " left" : ", done";
    }
    return text;
}

namespace {

constexpr char BAR_OPEN = '[';
constexpr char BAR_CLOSE = ']';
constexpr char BAR_DONE = '=';
constexpr char BAR_HEAD = '>';
constexpr char BAR_LEFT = ' ';
// A bar narrower than this says nothing: the row goes without.
constexpr int BAR_MIN = 10;

// "40%", "352.0 KiB of 880.0 KiB", ", 1.9 KiB/s, 4:38 left" (or ", done";
// "" without a rate yet).
struct Parts {
    std::string share;
    std::string amounts;
    std::string pace;
};

// total must be above zero because the share divides by it; both callers return early otherwise.
// The limits on done apply to the local copy only.
Parts parts_of(int64_t done, int64_t total, double seconds)
{
    if (done > total) {
        done = total;
    }
    if (done < 0) {
        done = 0;
    }
    Parts parts;
    parts.share = std::to_string(done * PERCENT / total) + "%";
    parts.amounts = amount(static_cast<double>(done)) + " of " + amount(static_cast<double>(total));
    if (done > 0 && seconds > 0) {
        double rate = static_cast<double>(done) / seconds;
        parts.pace = ", " + amount(rate) + "/s";
        parts.pace += done < total ? ", " + duration(static_cast<double>(total - done) / rate) + " left" : ", done";
    }
    return parts;
}

} // namespace

std::string console_progress_row(int64_t done, int64_t total, double seconds, int width)
{
    if (total <= 0 || width <= 0) {
        return {};
    }
    Parts parts = parts_of(done, total, seconds);
    char share[8];
    // Padding to the width of "100%" keeps the text after the share from shifting as it grows.
    std::snprintf(share, sizeof share, "%4s", parts.share.c_str());
    std::string text = std::string(share) + " " + parts.amounts + parts.pace;
    // At width 80, a text of 49 characters leaves a bar of 28; at 40% done, 11 cells are filled,
    // the head takes the twelfth and 16 stay blank.
    int barWidth = width - static_cast<int>(text.size()) - 3; // the brackets and a space
    if (barWidth >= BAR_MIN) {
        int filled = static_cast<int>(std::min(done, total) * barWidth / total);
        std::string bar(static_cast<size_t>(barWidth), BAR_LEFT);
        bar.replace(0, static_cast<size_t>(filled), static_cast<size_t>(filled), BAR_DONE);
        // A full bar has no cell left for the head.
        if (filled < barWidth) {
            bar[static_cast<size_t>(filled)] = BAR_HEAD;
        }
        text = BAR_OPEN + bar + BAR_CLOSE + " " + text;
    }
    // The text is plain ASCII, so cutting by bytes is cutting by columns.
    if (text.size() > static_cast<size_t>(width)) {
        text.resize(static_cast<size_t>(width));
    }
    return text;
}

std::string console_progress_line(int64_t done, int64_t total, double seconds)
{
    if (total <= 0) {
        return {};
    }
    Parts parts = parts_of(done, total, seconds);
    return std::string(PLAIN_TITLE) + ": " + parts.share + ", " + parts.amounts + parts.pace;
}

bool ProgressPace::due(int64_t done, int64_t total, Clock::time_point now, Clock::duration first)
{
    // After reset the remembered total is -1, so the next report with a real total counts as a new
    // transfer.
    bool fresh = done < lastDone || total != lastTotal;
    lastDone = done;
    lastTotal = total;
    if (fresh) {
        started = now;
        shownOnce = false;
    }
    // Until something was shown the wait is `first`, counted from the start; afterwards it is
    // `every`, counted from the last showing. The final report gets no exception and may return
    // false.
    if (!shownOnce ? now - started < first : now - lastShown < every) {
        return false;
    }
    shownOnce = true;
    lastShown = now;
    return true;
}

std::string ProgressTitle::update(int64_t done, int64_t total, Clock::time_point now)
{
    std::string bytes;
    // A count that starts again, or another total, is the next transfer.
    bool fresh = done < lastDone || total != lastTotal;
    if (fresh) {
        started = now;
    }
    // True just for the report that reaches the total, so it must be worked out before lastDone is
    // overwritten.
    bool finished = done >= total && lastDone < total;
    lastDone = done;
    lastTotal = total;
    if (!showing) {
        bytes += TITLE_SAVE;
        // A new transfer and the finishing report skip the interval, so the title doesn't stay on
        // an old figure.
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
    // Forgetting the counts makes the next update start a new transfer and save the title again; a
    // second end returns nothing.
    showing = false;
    lastDone = -1;
    lastTotal = -1;
    // Set plainly first: a terminal without a title stack keeps that one.
    return std::string(TITLE_START) + PLAIN_TITLE + TITLE_END + TITLE_RESTORE;
}
