// The console's operations over one screen, rendered on a terminal, as a
// transcript, or (in tests) not at all.
#include "platform/console.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host/console/console_glyphs.h"
#include "platform/host/console/console_host.h"
#include "platform/host/console/console_progress.h"
#include "platform/host/console/console_screen.h"
#include "platform/host/console/console_test.h"
#include "platform/host/console/console_transcript.h"
#include "platform/host/console/keys.h"
#include "platform/host/console/terminal_kind.h"
#include "platform/host/console/terminal_mode.h"
#include "platform/host/console/terminal_render.h"

namespace {

constexpr int16_t DEFAULT_ROWS = 25;
constexpr int16_t MAX_ROWS = 999;
constexpr int INPUT_FD = STDIN_FILENO;
constexpr int OUTPUT_FD = STDOUT_FILENO;
constexpr int DELETE_KEY = 127; // what a terminal's Backspace key sends
constexpr int POSITION_REPLY_MILLIS = 500;
// How long an Escape waits for the rest of a key's sequence before it counts
// as Escape pressed alone. A terminal sends a key's sequence in one write.
constexpr auto ESCAPE_WAIT = std::chrono::milliseconds(100);
// The exit status when a signal asked the program to end, should dying of
// the signal itself fail: as a shell reports a signal's death.
constexpr int SIGNAL_STATUS_BASE = 128;
constexpr char POSITION_QUERY[] = "\x1b[6n";
// Typed keys shown on the keys' terminal while standard output is not one.
constexpr char TYPING_TERMINAL[] = "/dev/tty";
constexpr char ERASE_ROW[] = "\r\x1b[K";
// How long the row being typed waits for a reader of the transcript (tee)
// to show the lines before it, and then for its write to land.
constexpr int DRAIN_WAIT_MILLIS = 200;
constexpr int DRAIN_POLL_MILLIS = 2;
constexpr int SHOW_SETTLE_MILLIS = 5;
constexpr int ERROR_FD = STDERR_FILENO;
// A terminal with more rows than the PC's screen keeps its last for the
// status row.
constexpr int16_t SCREEN_ROWS_WITH_STATUS = 25;
constexpr auto STATUS_ROW_EVERY = std::chrono::milliseconds(250);
constexpr auto PLAIN_LINE_EVERY = std::chrono::seconds(5);
constexpr char ERASE_TO_END[] = "\x1b[K";
constexpr char CURSOR_UP[] = "\x1b[A";

// Where a transfer's progress goes, besides the title.
enum class ProgressPlace {
    NOWHERE,
    SCREEN_ROW,  // the status row below the screen, where there is room
    ERROR_ROW,   // a row redrawn in place on standard error's terminal
    ERROR_LINES, // plain lines on standard error's terminal, which takes no escapes
};

// The transcript of a test, which also counts the bells.
class TestTranscript : public ConsoleTranscript {
public:
    using ConsoleTranscript::ConsoleTranscript;
    void bell() override { ++bells; }
    int bells = 0;
};

struct Console {
    std::unique_ptr<ConsoleScreen> screen;
    std::unique_ptr<TerminalRenderer> terminal;
    std::unique_ptr<ConsoleTranscript> transcript;
    TestTranscript* test = nullptr;
    std::string testOutput;
    KeyQueue keys;
    bool inputEnded = true;
    bool outputBroken = false;
    bool positionReplyAwaited = false;
    bool finished = false;
    bool leaving = false; // asked to end by a signal, on the way out
    ProgressTitle title;
    bool escapes = true; // the terminals take escape sequences (TERM)
    ProgressPlace progressPlace = ProgressPlace::NOWHERE;
    ProgressPace rowPace{STATUS_ROW_EVERY};
    ProgressPace linePace{PLAIN_LINE_EVERY};
    // The row on standard error: as wanted, and as drawn ("" for none).
    // Where the typed row is drawn on that terminal too, it goes below it.
    std::string errorRowWanted;
    std::string errorRowShown;
    bool errorRowBelowTyping = false;
    size_t typingCells = 0; // the typed row's width as drawn
    // Keys from a terminal, output elsewhere: the row being typed is drawn
    // on the keys' terminal (and taken off again once the transcript has
    // it); finished rows go there too unless a pipe takes the transcript,
    // whose reader (tee) shows them itself.
    int typingFd = -1;
    bool typingKeepsLines = false;
    bool transcriptToPipe = false;
    bool transcriptUnread = false;
    std::string typingShown; // the row as drawn, "" when none
    bool utf8 = true;
    bool keysTyped = false;    // from a terminal, not a script's bytes
    bool errorsOnScreen = false; // standard error is the screen's terminal
    bool scripted = false;     // the keys are a script given before the start
    std::string script;
    std::chrono::steady_clock::time_point settleBy; // for an unsettled Escape
};

Console console;

void start_model(int16_t rows)
{
    console.terminal.reset();
    console.screen = std::make_unique<ConsoleScreen>(rows);
    auto test = std::make_unique<TestTranscript>(*console.screen);
    console.test = test.get();
    console.transcript = std::move(test);
    console.screen->set_observer(console.transcript.get());
    console.testOutput.clear();
    console.keys = KeyQueue();
    console.inputEnded = true;
    console.outputBroken = false;
    console.positionReplyAwaited = false;
    console.finished = false;
}

ConsoleScreen& screen()
{
    if (!console.screen) {
        start_model(DEFAULT_ROWS);
    }
    return *console.screen;
}

void write_out(const std::string& bytes)
{
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0 && !console.outputBroken) {
        ssize_t done = write(OUTPUT_FD, p, left);
        if (done > 0) {
            p += done;
            left -= static_cast<size_t>(done);
        } else if (done < 0 && errno == EINTR) {
            // Asked to end while the output does not move: leave without it.
            console.outputBroken = terminal_asked_to_end() != 0;
        } else if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd watched[2] = {{OUTPUT_FD, POLLOUT, 0}, {terminal_wake_fd(), POLLIN, 0}};
            poll(watched, watched[1].fd >= 0 ? 2 : 1, -1);
            console.outputBroken = terminal_asked_to_end() != 0;
        } else {
            // The program goes on without its screen; a reader that went
            // away needs no word, a full disk or a device error does.
            if (done < 0 && errno != EPIPE) {
                std::fprintf(stderr, "tovrel: standard output: %s\n", std::strerror(errno));
            }
            console.outputBroken = true;
        }
    }
}

void redraw_if_needed()
{
    if (console.terminal && terminal_take_redraw()) {
        int16_t width = CONSOLE_COLUMNS;
        int16_t height = screen().rows();
        terminal_size(width, height);
        console.terminal->resize(width, height);
        console.terminal->redraw();
    }
}

void write_typing(const std::string& bytes)
{
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0 && console.typingFd >= 0) {
        ssize_t done = write(console.typingFd, p, left);
        if (done > 0) {
            p += done;
            left -= static_cast<size_t>(done);
        } else if (done < 0 && errno == EINTR && terminal_asked_to_end() == 0) {
            continue;
        } else {
            close(console.typingFd); // the terminal went away: type blind
            console.typingFd = -1;
        }
    }
}

void write_error(const std::string& bytes)
{
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t done = write(ERROR_FD, p, left);
        if (done > 0) {
            p += done;
            left -= static_cast<size_t>(done);
        } else if (done < 0 && errno == EINTR && terminal_asked_to_end() == 0) {
            continue;
        } else {
            return;
        }
    }
}

// The typed row taken off its terminal: erased in place, with spaces where
// the terminal takes no escapes.
std::string typing_erase()
{
    if (console.typingShown.empty()) {
        return {};
    }
    console.typingShown.clear();
    return console.escapes ? std::string(ERASE_ROW) : "\r" + std::string(console.typingCells, ' ') + "\r";
}

// From the typed row to the row below it and back: the bytes between are
// drawn there.
std::string below_typing(const std::string& bytes)
{
    std::string back = "\r";
    int16_t column = console.typingShown.empty() ? 1 : screen().column();
    if (column > 1) {
        back += "\x1b[" + std::to_string(column - 1) + "C";
    }
    return "\n\r" + bytes + ERASE_TO_END + CURSOR_UP + back;
}

// The row on standard error as wanted, drawn if it is not shown yet.
void draw_error_row()
{
    if (console.errorRowWanted == console.errorRowShown) {
        return;
    }
    if (console.errorRowBelowTyping) {
        write_typing(below_typing(console.errorRowWanted));
    } else {
        write_error("\r" + console.errorRowWanted + ERASE_TO_END);
    }
    console.errorRowShown = console.errorRowWanted;
}

// The row on standard error erased, to be drawn again when still wanted.
std::string error_row_off()
{
    if (console.errorRowShown.empty()) {
        return {};
    }
    console.errorRowShown.clear();
    if (console.errorRowBelowTyping) {
        return below_typing("");
    }
    write_error(std::string("\r") + ERASE_TO_END);
    return {};
}

// Finished lines are about to go out: the typed row, and the row below it,
// make way for them.
void typing_before(const std::string& lines)
{
    if (lines.empty()) {
        return;
    }
    std::string bytes = error_row_off();
    bytes += typing_erase();
    if (console.typingKeepsLines) {
        for (char c : lines) {
            if (c == '\n') {
                bytes += '\r';
            }
            bytes += c;
        }
    } else {
        console.transcriptUnread = true;
    }
    write_typing(bytes);
}

// Waits a little for the pipe's reader to take what was written, so that
// its lines come before the row drawn after them.
void wait_for_reader()
{
    for (int waited = 0; waited < DRAIN_WAIT_MILLIS; waited += DRAIN_POLL_MILLIS) {
        int unread = 0;
        if (ioctl(OUTPUT_FD, FIONREAD, &unread) != 0 || unread == 0) {
            break;
        }
        poll(nullptr, 0, DRAIN_POLL_MILLIS);
    }
    poll(nullptr, 0, SHOW_SETTLE_MILLIS);
}

// The cursor's row, not yet in the transcript, drawn with the cursor in it:
// where the terminal takes no escapes, with spaces over what stood there
// and the row's start written again up to the cursor.
void typing_show_row()
{
    ConsoleScreen& shown = screen();
    std::string text = shown.text(shown.row());
    std::string glyphs;
    std::string toCursor;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i + 1 == static_cast<size_t>(shown.column())) {
            toCursor = glyphs;
        }
        console_glyph(static_cast<uint8_t>(text[i]), console.utf8, glyphs);
    }
    if (static_cast<size_t>(shown.column()) > text.size()) {
        toCursor = glyphs + std::string(static_cast<size_t>(shown.column()) - 1 - text.size(), ' ');
    }
    std::string bytes;
    if (console.escapes) {
        bytes = "\r" + glyphs + "\x1b[K\r";
        if (shown.column() > 1) {
            bytes += "\x1b[" + std::to_string(shown.column() - 1) + "C";
        }
    } else {
        size_t cover = console.typingShown.empty() ? 0 : console.typingCells;
        bytes = "\r" + glyphs + std::string(cover > text.size() ? cover - text.size() : 0, ' ') + "\r" + toCursor;
    }
    if (bytes == console.typingShown || (glyphs.empty() && console.typingShown.empty())) {
        return;
    }
    if (console.transcriptUnread && console.transcriptToPipe) {
        wait_for_reader();
    }
    console.transcriptUnread = false;
    console.typingShown = bytes;
    console.typingCells = text.size();
    write_typing(bytes);
}

// Where the title goes: the terminal that shows the program, if any, when
// it takes escapes.
int title_fd()
{
    if (!console.escapes) {
        return -1;
    }
    return console.terminal ? OUTPUT_FD : console.typingFd;
}

// No transfer runs (a key is asked for, or the program ends): the title
// given back, the status row and the row on standard error cleared.
void end_progress()
{
    console.rowPace.reset();
    console.linePace.reset();
    if (console.terminal) {
        console.terminal->status("");
    }
    console.errorRowWanted.clear();
    std::string off = error_row_off();
    if (!off.empty()) {
        write_typing(off);
    }
    std::string bytes = console.title.end();
    if (bytes.empty()) {
        return;
    }
    if (console.terminal) {
        write_out(bytes);
    } else {
        write_typing(bytes);
    }
}

// After each operation: what the screen's change means for the outside.
void flush()
{
    if (console.terminal) {
        console.terminal->sync();
        write_out(console.terminal->take());
    } else if (console.test != nullptr) {
        console.testOutput += console.transcript->take();
    } else if (console.transcript) {
        std::string lines = console.transcript->take();
        if (console.typingFd >= 0) {
            typing_before(lines);
        } else if (!lines.empty()) {
            error_row_off(); // a reader of the pipe (tee) may show them on its terminal
        }
        write_out(lines);
        if (console.typingFd >= 0) {
            typing_show_row();
        } else if (!lines.empty() && !console.errorRowWanted.empty() && console.transcriptToPipe) {
            wait_for_reader();
        }
        draw_error_row();
    }
}

void take_chunk(std::string& chunk)
{
    if (console.positionReplyAwaited) {
        int16_t column = 0;
        int16_t row = 0;
        if (keys_cut_position_reply(chunk, column, row)) {
            console.positionReplyAwaited = false;
        }
    }
    console.keys.add(chunk);
    if (console.keys.unsettled()) {
        console.settleBy = std::chrono::steady_clock::now() + ESCAPE_WAIT;
    }
}

// How long a read may wait for the rest of an Escape's sequence; settles it
// once the time is up.
int settle_wait()
{
    if (!console.keys.unsettled()) {
        return KEYS_WAIT_FOREVER;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(console.settleBy - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        console.keys.settle();
        return 0;
    }
    return static_cast<int>(left.count());
}

void read_keys(int waitMillis, int wakeFd)
{
    std::string chunk;
    KeysRead got = keys_read(INPUT_FD, chunk, waitMillis, wakeFd);
    if (got == KeysRead::ENDED) {
        console.inputEnded = true;
        console.keys.settle();
    } else if (got == KeysRead::SOME) {
        take_chunk(chunk);
    }
}

// Where the terminal's cursor stands; false when it does not say in time.
// Keys typed meanwhile are kept when they come from the keys' own terminal.
bool ask_position(int replyFd, int16_t& column, int16_t& row)
{
    write_out(POSITION_QUERY);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(POSITION_REPLY_MILLIS);
    std::string bytes;
    bool answered = false;
    while (!answered) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd readable = {replyFd, POLLIN, 0};
        int ready = poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        char chunk[64];
        ssize_t got = read(replyFd, chunk, sizeof chunk);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        bytes.append(chunk, static_cast<size_t>(got));
        answered = keys_cut_position_reply(bytes, column, row);
    }
    if (replyFd == INPUT_FD) {
        console.keys.add(bytes);
    }
    return answered;
}

void place_start_cursor()
{
    ConsoleScreen& shown = screen();
    int replyFd = terminal_reply_fd();
    int16_t column = 1;
    int16_t row = shown.rows();
    bool answered = replyFd >= 0 && ask_position(replyFd, column, row);
    if (replyFd >= 0 && replyFd != INPUT_FD) {
        close(replyFd);
    }
    if (answered) {
        if (row > shown.rows()) {
            // On the row kept for the status: the terminal scrolls it up.
            write_out("\n");
            row = shown.rows();
        }
        shown.move(column, row);
    } else {
        // Unknown: go to a fresh last row without covering what is there
        // (and a fresh one below it for the status row).
        console.positionReplyAwaited = replyFd == INPUT_FD;
        write_out(console.terminal->has_status_row() ? "\r\n\n" : "\r\n");
        shown.move(1, shown.rows());
    }
    console.terminal->forget_cursor();
    flush();
}

void finish_at_exit()
{
    console_finish();
}

void end_at_exit()
{
    std::fflush(nullptr);
    terminal_end_by_signal();
}

// A signal asked the program to end (SIGTERM, SIGHUP, SIGINT): it ends here,
// on the main thread, through std::exit, so that the program's cleanups run
// (a fresh simulated AMIGA's state, a half-received file), after the row has
// been ended and the terminal given back. Then it dies of that signal's
// default action (end_at_exit, the first handler registered and so the last
// to run), and whoever started it sees it killed by that signal.
void leave_if_asked()
{
    int number = terminal_asked_to_end();
    if (number == 0 || console.leaving || console.finished) {
        return;
    }
    console.leaving = true;
    console_finish();
    std::exit(SIGNAL_STATUS_BASE + number);
}

void start_typing(bool utf8)
{
    // The keys' own terminal; the controlling one when it has no name.
    const char* keysTerminal = ttyname(INPUT_FD);
    console.typingFd = open(keysTerminal != nullptr ? keysTerminal : TYPING_TERMINAL, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (console.typingFd < 0) {
        return;
    }
    console.utf8 = utf8;
    // A terminal on standard output that takes no escapes shows the lines itself.
    console.typingKeepsLines = !console.transcriptToPipe && isatty(OUTPUT_FD) == 0;
}

bool same_terminal(int a, int b)
{
    struct stat first = {};
    struct stat second = {};
    return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_rdev == second.st_rdev;
}

void choose_progress_place()
{
    if (console.terminal) {
        console.progressPlace = ProgressPlace::SCREEN_ROW;
    } else if (isatty(ERROR_FD) != 0) {
        console.progressPlace = console.escapes ? ProgressPlace::ERROR_ROW : ProgressPlace::ERROR_LINES;
        console.errorRowBelowTyping = console.typingFd >= 0 && same_terminal(ERROR_FD, console.typingFd);
    }
}

int error_width()
{
    winsize size = {};
    int width = CONSOLE_COLUMNS;
    if (ioctl(ERROR_FD, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        width = std::min<int>(width, size.ws_col);
    }
    // Short of the last column: that terminal wraps there.
    return width - 1;
}

// A plain line on standard error, the typed row out of its way.
void error_line(const std::string& line)
{
    bool sharing = console.typingFd >= 0 && same_terminal(ERROR_FD, console.typingFd);
    if (sharing) {
        write_typing(typing_erase());
    }
    write_error(line + "\n");
    if (sharing) {
        typing_show_row();
    }
}

// Standard error shows on the terminal that shows the screen: a line
// written there raw would be drawn over.
bool errors_on_screen()
{
    struct stat output = {};
    struct stat errors = {};
    return isatty(STDERR_FILENO) != 0 && fstat(OUTPUT_FD, &output) == 0 && fstat(STDERR_FILENO, &errors) == 0
           && output.st_rdev == errors.st_rdev;
}

} // namespace

void console_start()
{
    bool inputIsTerminal = !console.scripted && isatty(INPUT_FD) != 0;
    console.escapes = terminal_addresses_cursor(std::getenv("TERM"));
    // A terminal that takes no escapes is written to as lines, as a file is.
    bool outputIsTerminal = isatty(OUTPUT_FD) != 0 && console.escapes;
    terminal_catch_signals();
    std::atexit(end_at_exit);
    bool utf8 = console_locale_is_utf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));

    int16_t width = CONSOLE_COLUMNS;
    int16_t rows = DEFAULT_ROWS;
    int16_t terminalRows = DEFAULT_ROWS;
    if (outputIsTerminal && terminal_size(width, terminalRows)) {
        rows = std::clamp<int16_t>(terminalRows, 1, MAX_ROWS);
        if (rows > SCREEN_ROWS_WITH_STATUS) {
            --rows;
        }
    }
    start_model(rows);
    console.test = nullptr;
    console.transcript.reset();
    console.screen->set_observer(nullptr);

    terminal_enter(inputIsTerminal, outputIsTerminal);
    console.inputEnded = false;
    console.keysTyped = inputIsTerminal;
    if (inputIsTerminal) {
        console.keys.set_erase_key(DELETE_KEY);
        console.keys.parse_sequences(true);
    } else {
        // A script's bytes are keys as they stand, as on DOS: an ESC in it
        // is Escape, whatever follows it.
        console.keys.translate_line_ends(true);
    }
    // Characters as UTF-8, as the transcript writes them, whatever the
    // locale: one the PC lacks is refused, never taken as other bytes.
    console.keys.decode_utf8(true);
    if (console.scripted) {
        console.keys.add(console.script);
        console.keys.settle();
        console.inputEnded = true;
    }

    if (outputIsTerminal) {
        console.terminal = std::make_unique<TerminalRenderer>(*console.screen, width, terminalRows, utf8);
        console.screen->set_observer(console.terminal.get());
        std::string note;
        if (console.terminal->take_narrow_note(note)) {
            write_out(note);
        }
        place_start_cursor();
        console.errorsOnScreen = errors_on_screen();
    } else {
        // A log is read later, on any terminal: always UTF-8; a terminal
        // that takes no escapes is read now.
        console.transcript = std::make_unique<ConsoleTranscript>(*console.screen, isatty(OUTPUT_FD) != 0 ? utf8 : true);
        console.screen->set_observer(console.transcript.get());
        struct stat output;
        console.transcriptToPipe = fstat(OUTPUT_FD, &output) == 0 && S_ISFIFO(output.st_mode);
        if (inputIsTerminal) {
            start_typing(utf8);
        }
    }
    choose_progress_place();
    std::atexit(finish_at_exit);
}

void console_finish()
{
    if (console.finished || !console.screen) {
        return;
    }
    console.finished = true;
    ConsoleScreen& shown = *console.screen;
    end_progress();
    if (console.terminal) {
        console.terminal->sync();
        std::string bytes = console.terminal->take();
        if (shown.column() != 1 || !shown.blank(shown.row())) {
            bytes += "\r\n"; // the next program starts on a row of its own
        }
        write_out(bytes);
    } else if (console.transcript) {
        console.transcript->finish();
        flush();
    }
    end_progress();
    if (console.typingFd >= 0) {
        if (!console.typingShown.empty()) {
            write_typing("\r\n");
        }
        close(console.typingFd);
        console.typingFd = -1;
    }
    terminal_leave();
}

void console_start_keys(const std::string& script)
{
    console.scripted = true;
    console.script = script;
}

void console_tell(const std::string& line)
{
    const std::string text = "tovrel: " + line;
    if (!console.errorsOnScreen) {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
        return;
    }
    std::string shown;
    console_pc_name(text.c_str(), shown);
    if (screen().column() != 1) {
        console_print("\n");
    }
    console_print((shown + "\n").c_str());
}

void console_tell_printed(const std::string& line)
{
    if (!console.errorsOnScreen) {
        console_tell(line);
    }
}

std::string console_take_untypable()
{
    return console.keys.take_untypable();
}

void console_print(const char* text)
{
    leave_if_asked();
    ConsoleScreen& shown = screen();
    redraw_if_needed();
    for (; *text != '\0'; ++text) {
        if (*text == '\n') {
            shown.put(CHAR_RETURN);
        }
        shown.put(static_cast<uint8_t>(*text));
    }
    flush();
}

void console_clear()
{
    leave_if_asked();
    redraw_if_needed();
    screen().clear();
    flush();
}

int16_t console_column()
{
    return screen().column();
}

int16_t console_row()
{
    return screen().row();
}

int16_t console_rows()
{
    return screen().rows();
}

void console_move(int16_t column, int16_t row)
{
    leave_if_asked();
    redraw_if_needed();
    screen().move(column, row);
    flush();
}

void console_write(const char* text)
{
    leave_if_asked();
    redraw_if_needed();
    screen().write(text);
    flush();
}

int16_t console_read_key()
{
    screen();
    // A key is asked for: no transfer runs now.
    end_progress();
    while (console.keys.empty() && !console.inputEnded) {
        redraw_if_needed();
        flush();
        leave_if_asked();
        int wait = settle_wait();
        if (!console.keys.empty()) {
            break;
        }
        read_keys(wait, terminal_wake_fd());
    }
    if (console.keys.empty()) {
        return KEY_END_OF_INPUT;
    }
    return console.keys.take();
}

bool console_keys_typed()
{
    return console.keysTyped;
}

bool console_take_break()
{
    screen();
    leave_if_asked();
    if (!console.inputEnded) {
        read_keys(0, -1);
    }
    settle_wait();
    return console.keys.take_break();
}

void console_test_start(int16_t rows, std::string_view keys)
{
    start_model(rows);
    console.keysTyped = true;
    console.keys.add(keys.data(), keys.size());
}

std::string console_test_row(int16_t row)
{
    return screen().text(row);
}

uint8_t console_test_cell(int16_t column, int16_t row)
{
    return screen().cell(column, row);
}

std::string console_test_screen()
{
    ConsoleScreen& shown = screen();
    int16_t last = shown.rows();
    while (last > 0 && shown.blank(last)) {
        --last;
    }
    std::string all;
    for (int16_t row = 1; row <= last; ++row) {
        all += shown.text(row);
        all += '\n';
    }
    return all;
}

int console_test_bells()
{
    screen();
    return console.test != nullptr ? console.test->bells : 0;
}

std::string console_test_transcript()
{
    screen();
    return console.testOutput;
}

void console_test_finish()
{
    screen();
    if (console.test != nullptr) {
        console.test->finish();
        flush();
    }
}

void console_progress(int32_t done, int32_t total)
{
    if (total <= 0 || console.finished) {
        return;
    }
    auto now = ProgressPace::Clock::now();
    if (title_fd() >= 0) {
        std::string bytes = console.title.update(done, total, now);
        if (console.terminal) {
            write_out(bytes);
        } else {
            write_typing(bytes);
        }
    }
    switch (console.progressPlace) {
    case ProgressPlace::SCREEN_ROW:
        if (console.terminal->has_status_row() && console.rowPace.due(done, total, now)) {
            int16_t width = CONSOLE_COLUMNS;
            int16_t height = 0;
            terminal_size(width, height);
            console.terminal->status(console_progress_row(done, total, console.rowPace.seconds(now),
                std::min<int>(width, CONSOLE_COLUMNS)));
            flush();
        }
        break;
    case ProgressPlace::ERROR_ROW:
        if (console.rowPace.due(done, total, now)) {
            console.errorRowWanted = console_progress_row(done, total, console.rowPace.seconds(now), error_width());
            draw_error_row();
        }
        break;
    case ProgressPlace::ERROR_LINES:
        if (console.linePace.due(done, total, now, PLAIN_LINE_EVERY)) {
            error_line(console_progress_line(done, total, console.linePace.seconds(now)));
        }
        break;
    case ProgressPlace::NOWHERE:
        break;
    }
}
