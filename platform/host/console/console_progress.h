// A transfer's progress as the terminal's title, a status row and a plain
// line show it.
//
//   console_progress_text  "tovrel: 40% of 880 KiB, 1.9 KiB/s, 7:42 left"
//                          from the bytes done of the total and the seconds
//                          since the transfer began; without a rate yet
//                          (nothing done, or no time gone) only the share
//                          and the total
//   console_progress_row   the status row, at most `width` columns:
//                          "[=====>     ]  40% 352.0 KiB of 880.0 KiB,
//                          1.9 KiB/s, 4:38 left", the bar as wide as the
//                          rest leaves room for (none in a narrow row)
//   console_progress_line  the plain line: "tovrel: 40%, 352.0 KiB of
//                          880.0 KiB, 1.9 KiB/s, 4:38 left"
//   ProgressPace           when a transfer's progress is shown: the first
//                          report of each transfer (a count that starts
//                          again, or another total), then no sooner than
//                          `every` after the last one shown
//   ProgressTitle          the title's life over the transfers: begin (the
//                          terminal's own title saved), updates at most a few
//                          times a second and at the end of the total, and
//                          end (the saved title back; "tovrel" where the
//                          terminal keeps no saved titles). Each returns the
//                          bytes to write to the terminal, "" for none
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

std::string console_progress_text(int64_t done, int64_t total, double seconds);
std::string console_progress_row(int64_t done, int64_t total, double seconds, int width);
std::string console_progress_line(int64_t done, int64_t total, double seconds);

class ProgressPace {
public:
    using Clock = std::chrono::steady_clock;
    explicit ProgressPace(Clock::duration every) : every(every) {}
    // Whether to show it now; the first of a transfer is shown after
    // `first` (zero: at once).
    bool due(int64_t done, int64_t total, Clock::time_point now, Clock::duration first = {});
    // Seconds since the transfer began.
    double seconds(Clock::time_point now) const { return std::chrono::duration<double>(now - started).count(); }
    // No transfer runs: the next report begins one.
    void reset() { lastDone = lastTotal = -1; shownOnce = false; }

private:
    Clock::duration every;
    int64_t lastDone = -1;
    int64_t lastTotal = -1;
    bool shownOnce = false;
    Clock::time_point started;
    Clock::time_point lastShown;
};

class ProgressTitle {
public:
    using Clock = std::chrono::steady_clock;
    std::string update(int64_t done, int64_t total, Clock::time_point now);
    std::string end();
    bool shown() const { return showing; }

private:
    bool showing = false;
    int64_t lastDone = -1;
    int64_t lastTotal = -1;
    Clock::time_point started;
    Clock::time_point lastShown;
};
