// A transfer's progress as the terminal's title shows it.
//
//   console_progress_text  "tovrel: 40% of 880 KiB, 1.9 KiB/s, 7:42 left"
//                          from the bytes done of the total and the seconds
//                          since the transfer began; without a rate yet
//                          (nothing done, or no time gone) only the share
//                          and the total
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
