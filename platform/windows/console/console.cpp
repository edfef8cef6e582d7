// The console's operations on Windows: the same screen model as on the
// host, shown in a Windows console through the console API
// (console_window.h), or written as a transcript when standard output is a
// pipe or a file.
// Keys come from the console's input records, or from the bytes of a
// redirected standard input with line ends as Enter. Ctrl-C and Ctrl-Break
// are stops; closing the window, logging off or shutting down end the
// program through std::exit on the main thread.
#include "platform/console.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/host/console/console_glyphs.h"
#include "platform/host/console/console_host.h"
#include "platform/host/console/console_progress.h"
#include "platform/host/console/console_screen.h"
#include "platform/host/console/console_transcript.h"
#include "platform/host/console/keys.h"
#include "platform/windows/console/console_window.h"

namespace {

constexpr int16_t DEFAULT_ROWS = 25;
constexpr int16_t MAX_ROWS = 999;
constexpr DWORD READ_CHUNK = 4096;
constexpr auto ESCAPE_WAIT = std::chrono::milliseconds(100);
// How long a console handler waits for the main thread to end the program
// before Windows ends it anyway.
constexpr DWORD END_WAIT_MILLIS = 4000;
// The exit status of a program ended by its console's close, as Windows
// gives one ended by Ctrl-C.
constexpr int CLOSED_STATUS = static_cast<int>(0xC000013AU);
constexpr char CTRL_C_BYTE = '\x03';
constexpr char ESCAPE_BYTE = '\x1b';
// The window's title shows a transfer's progress this often at most.
constexpr auto TITLE_EVERY = std::chrono::milliseconds(250);
constexpr DWORD TITLE_SIZE = 512;
// The PC's code page, whose glyphs the screen's bytes are.
constexpr UINT PC_CODE_PAGE = 437;

// What the reader thread and the console handler hand to the main thread.
struct Incoming {
    std::mutex lock;
    std::condition_variable arrived;
    std::string bytes;
    bool ended = false;
    bool askedToEnd = false;
};

struct Console {
    std::unique_ptr<ConsoleScreen> screen;
    std::unique_ptr<ConsoleWindowRenderer> window;
    std::unique_ptr<ConsoleTranscript> transcript;
    HANDLE output = INVALID_HANDLE_VALUE;
    HANDLE input = INVALID_HANDLE_VALUE;
    DWORD savedOutputMode = 0;
    DWORD savedInputMode = 0;
    bool outputIsConsole = false;
    bool inputIsConsole = false;
    // Keys from the console, output elsewhere: the row being typed is drawn
    // on the console, and the finished rows too unless a pipe takes the
    // transcript (its reader shows them).
    HANDLE typing = INVALID_HANDLE_VALUE;
    bool typingKeepsLines = false;
    std::wstring typingShown;  // the row as drawn, empty when none
    KeyQueue keys;
    bool inputEnded = true;
    bool scripted = false;  // -c: the keys are the script's, none is read
    std::string script;
    bool outputBroken = false;
    bool finished = false;
    bool leaving = false;
    // The window's own title while a transfer's progress shows.
    std::wstring savedTitle;
    bool titleShown = false;
    std::chrono::steady_clock::time_point titleStarted;
    std::chrono::steady_clock::time_point titleUpdated;
    std::chrono::steady_clock::time_point settleBy;
};

Console console;
// Never destroyed: the reader thread may still wake while the program ends.
Incoming& incoming = *new Incoming;

ConsoleScreen& screen()
{
    if (!console.screen) console.screen = std::make_unique<ConsoleScreen>(DEFAULT_ROWS);
    return *console.screen;
}

// The transcript to a pipe or a file, as it stands.
void write_out(const std::string& bytes)
{
    if (bytes.empty() || console.outputBroken) return;
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(console.output, p, static_cast<DWORD>(left), &written, nullptr) || written == 0) {
            // A reader that went away needs no word; anything else does.
            const DWORD error = GetLastError();
            if (error != ERROR_NO_DATA && error != ERROR_BROKEN_PIPE) {
                std::fprintf(stderr, "tovrel: standard output: Windows error %lu\n", static_cast<unsigned long>(error));
            }
            console.outputBroken = true;
            return;
        }
        p += written;
        left -= written;
    }
}

void write_typing(const std::wstring& text)
{
    DWORD written = 0;
    if (console.typing != INVALID_HANDLE_VALUE && !text.empty() &&
        !WriteConsoleW(console.typing, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
        CloseHandle(console.typing);  // the console went away: type blind
        console.typing = INVALID_HANDLE_VALUE;
    }
}

std::wstring glyph_text(const std::string& bytes)
{
    std::string utf8;
    for (char c : bytes) {
        if (c == '\n') {
            utf8 += "\r\n";
        } else {
            utf8 += c;
        }
    }
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
    return wide;
}

// Finished lines make way: the typed row goes, the lines come (unless a
// pipe's reader shows them).
void typing_before(const std::string& lines)
{
    if (lines.empty()) return;
    std::wstring text;
    if (!console.typingShown.empty()) {
        text = L"\r" + std::wstring(console.typingShown.size(), L' ') + L"\r";
        console.typingShown.clear();
    }
    if (console.typingKeepsLines) text += glyph_text(lines);
    write_typing(text);
}

// The cursor's row, not yet in the transcript, with the cursor in it.
void typing_show_row()
{
    const ConsoleScreen& shown = screen();
    std::string glyphs;
    for (char c : shown.text(shown.row())) console_glyph(static_cast<uint8_t>(c), true, glyphs);
    const std::wstring row = glyph_text(glyphs);
    if (row == console.typingShown) return;
    std::wstring text = L"\r" + row;
    if (console.typingShown.size() > row.size()) text += std::wstring(console.typingShown.size() - row.size(), L' ');
    // Written again up to the cursor, which then stands there.
    const size_t cursor = std::min<size_t>(static_cast<size_t>(shown.column() - 1), row.size());
    text += L"\r" + row.substr(0, cursor) + std::wstring(static_cast<size_t>(shown.column() - 1) - cursor, L' ');
    console.typingShown = row;
    write_typing(text);
}

void flush()
{
    if (console.window) {
        console.window->sync();
    } else if (console.transcript) {
        const std::string lines = console.transcript->take();
        if (console.typing != INVALID_HANDLE_VALUE) typing_before(lines);
        write_out(lines);
        if (console.typing != INVALID_HANDLE_VALUE) typing_show_row();
    }
}

void add_incoming(const std::string& bytes, bool ended)
{
    {
        std::lock_guard<std::mutex> guard(incoming.lock);
        incoming.bytes += bytes;
        incoming.ended = incoming.ended || ended;
    }
    incoming.arrived.notify_all();
}

// A console key as the codes DOS gives it: its character in the PC's code
// page, or 0 and the scan code for a key without one.
std::string key_codes(const KEY_EVENT_RECORD& key)
{
    const wchar_t character = key.uChar.UnicodeChar;
    if (key.wVirtualKeyCode == VK_ESCAPE) return std::string(1, ESCAPE_BYTE);  // Wine gives it no character
    if (character != 0) {
        char byte = 0;
        BOOL lossy = FALSE;
        const int size = WideCharToMultiByte(PC_CODE_PAGE, 0, &character, 1, &byte, 1, nullptr, &lossy);
        return size == 1 && !lossy ? std::string(1, byte) : std::string();
    }
    switch (key.wVirtualKeyCode) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_CAPITAL: case VK_NUMLOCK: case VK_SCROLL:
        return {};
    default:
        break;
    }
    if (key.wVirtualScanCode == 0) return {};
    return std::string{static_cast<char>(KEY_EXTENDED), static_cast<char>(key.wVirtualScanCode & 0xFF)};
}

// Standard input's bytes or the console's keys, read on a thread of its
// own; each key of the console is a chunk of its own, so that an Escape
// alone is Escape.
void read_input()
{
    if (console.inputIsConsole) {
        for (;;) {
            INPUT_RECORD record{};
            DWORD got = 0;
            if (!ReadConsoleInputW(console.input, &record, 1, &got)) {
                add_incoming({}, true);
                return;
            }
            if (got == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) {
                const std::string codes = key_codes(record.Event.KeyEvent);
                for (WORD i = 0; i < std::max<WORD>(record.Event.KeyEvent.wRepeatCount, 1) && !codes.empty(); ++i) {
                    add_incoming(codes, false);
                }
            }
        }
    }
    char bytes[READ_CHUNK];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(console.input, bytes, sizeof bytes, &got, nullptr) || got == 0) {
            add_incoming({}, true);
            return;
        }
        add_incoming(std::string(bytes, got), false);
    }
}

// Ctrl-C and Ctrl-Break are stops, as the key Ctrl-C is; the others end
// the program on the main thread while this one waits.
BOOL WINAPI control_event(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        add_incoming(std::string(1, CTRL_C_BYTE), false);
        return TRUE;
    }
    {
        std::lock_guard<std::mutex> guard(incoming.lock);
        incoming.askedToEnd = true;
    }
    incoming.arrived.notify_all();
    Sleep(END_WAIT_MILLIS);
    return TRUE;
}

void leave_if_asked()
{
    bool asked = false;
    {
        std::lock_guard<std::mutex> guard(incoming.lock);
        asked = incoming.askedToEnd;
    }
    if (!asked || console.leaving || console.finished) return;
    console.leaving = true;
    console_finish();
    std::exit(CLOSED_STATUS);
}

// What the reader and the handler brought, into the keys; waits up to
// `wait` for it when there is nothing yet.
void take_incoming(std::chrono::milliseconds wait, bool forever)
{
    std::string bytes;
    bool ended = false;
    {
        std::unique_lock<std::mutex> guard(incoming.lock);
        const auto ready = [] { return !incoming.bytes.empty() || incoming.ended || incoming.askedToEnd; };
        if (forever) {
            incoming.arrived.wait(guard, ready);
        } else if (wait.count() > 0) {
            incoming.arrived.wait_for(guard, wait, ready);
        }
        bytes.swap(incoming.bytes);
        ended = incoming.ended;
    }
    if (!bytes.empty()) {
        console.keys.add(bytes);
        if (console.keys.unsettled()) console.settleBy = std::chrono::steady_clock::now() + ESCAPE_WAIT;
    }
    if (ended && !console.inputEnded) {
        console.inputEnded = true;
        console.keys.settle();
    }
}

void settle_if_due()
{
    if (console.keys.unsettled() && std::chrono::steady_clock::now() >= console.settleBy) console.keys.settle();
}

void end_progress()
{
    if (!console.titleShown) return;
    console.titleShown = false;
    SetConsoleTitleW(console.savedTitle.c_str());
}

void finish_at_exit()
{
    console_finish();
}

bool is_console(HANDLE handle, DWORD& mode)
{
    return handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

void console_start()
{
    console.output = GetStdHandle(STD_OUTPUT_HANDLE);
    console.input = GetStdHandle(STD_INPUT_HANDLE);
    console.outputIsConsole = is_console(console.output, console.savedOutputMode);
    console.inputIsConsole = is_console(console.input, console.savedInputMode);
    SetConsoleCtrlHandler(control_event, TRUE);

    int16_t width = CONSOLE_COLUMNS;
    int16_t rows = DEFAULT_ROWS;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    console.outputIsConsole = console.outputIsConsole && GetConsoleScreenBufferInfo(console.output, &info);
    if (console.outputIsConsole) {
        width = static_cast<int16_t>(info.srWindow.Right - info.srWindow.Left + 1);
        rows = std::clamp<int16_t>(static_cast<int16_t>(info.srWindow.Bottom - info.srWindow.Top + 1), 1, MAX_ROWS);
    }
    console.screen = std::make_unique<ConsoleScreen>(rows);
    console.keys = KeyQueue();
    if (console.inputIsConsole) {
        // Ctrl-C as the key 3, keys one by one, no echo.
        SetConsoleMode(console.input, (console.savedInputMode | ENABLE_EXTENDED_FLAGS) &
                                          ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT |
                                                              ENABLE_ECHO_INPUT | ENABLE_QUICK_EDIT_MODE));
    } else {
        console.keys.translate_line_ends(true);
    }
    if (!console.inputIsConsole) {
        // Characters as UTF-8, as the transcript writes them: one the PC
        // lacks is refused, never taken as other bytes.
        console.keys.decode_utf8(true);
    }
    console.inputEnded = console.input == INVALID_HANDLE_VALUE || console.input == nullptr;
    if (console.scripted) {
        console.keys.add(console.script);
        console.keys.settle();
        console.inputEnded = true;
    }
    if (!console.inputEnded) std::thread(read_input).detach();

    if (console.outputIsConsole) {
        // The screen starts on the window's row of the cursor, below what
        // was there, and scrolls the window's rows.
        const int16_t cursorRow = static_cast<int16_t>(info.dwCursorPosition.Y - info.srWindow.Top + 1);
        console.window = std::make_unique<ConsoleWindowRenderer>(*console.screen, console.output, info.srWindow.Left,
                                                                 info.srWindow.Top, width);
        console.screen->set_observer(console.window.get());
        console.screen->move(1, std::clamp<int16_t>(cursorRow, 1, rows));
        if (info.dwCursorPosition.X != 0) console.screen->put(CHAR_LINE_FEED);
        flush();
    } else {
        console.transcript = std::make_unique<ConsoleTranscript>(*console.screen, true);
        console.screen->set_observer(console.transcript.get());
        if (console.inputIsConsole) {
            console.typing = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
            console.typingKeepsLines = GetFileType(console.output) != FILE_TYPE_PIPE;
        }
    }
    std::atexit(finish_at_exit);
}

void console_start_keys(const std::string& script)
{
    console.scripted = true;
    console.script = script;
}

void console_tell(const std::string& line)
{
    std::fprintf(stderr, "tovrel: %s\n", line.c_str());
    std::fflush(stderr);
}

void console_tell_printed(const std::string& line)
{
    console_tell(line);
}

std::string console_take_untypable()
{
    return console.keys.take_untypable();
}

bool console_keys_typed()
{
    return console.inputIsConsole && !console.scripted;
}

void console_finish()
{
    if (console.finished || !console.screen) return;
    console.finished = true;
    if (console.window) {
        console.window->leave();
        end_progress();
    } else if (console.transcript) {
        console.transcript->finish();
        flush();
        if (!console.typingShown.empty()) write_typing(L"\r\n");
        if (console.typing != INVALID_HANDLE_VALUE) CloseHandle(console.typing);
        console.typing = INVALID_HANDLE_VALUE;
    }
    if (console.inputIsConsole) SetConsoleMode(console.input, console.savedInputMode);
}

void console_print(const char* text)
{
    leave_if_asked();
    ConsoleScreen& shown = screen();
    for (; *text != '\0'; ++text) {
        if (*text == '\n') shown.put(CHAR_RETURN);
        shown.put(static_cast<uint8_t>(*text));
    }
    flush();
}

void console_clear()
{
    leave_if_asked();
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
    screen().move(column, row);
    flush();
}

void console_write(const char* text)
{
    leave_if_asked();
    screen().write(text);
    flush();
}

int16_t console_read_key()
{
    screen();
    end_progress();
    while (console.keys.empty() && !console.inputEnded) {
        flush();
        leave_if_asked();
        settle_if_due();
        if (!console.keys.empty()) break;
        if (console.keys.unsettled()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(console.settleBy - std::chrono::steady_clock::now());
            take_incoming(std::max(left, std::chrono::milliseconds(1)), false);
        } else {
            take_incoming({}, true);
        }
    }
    leave_if_asked();
    if (console.keys.empty()) return KEY_END_OF_INPUT;
    return console.keys.take();
}

bool console_take_break()
{
    screen();
    leave_if_asked();
    take_incoming({}, false);
    settle_if_due();
    return console.keys.take_break();
}

void console_progress(int32_t done, int32_t total)
{
    if (!console.window || total <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (!console.titleShown) {
        wchar_t title[TITLE_SIZE] = {};
        GetConsoleTitleW(title, TITLE_SIZE);
        console.savedTitle = title;
        console.titleShown = true;
        console.titleStarted = now;
    } else if (now - console.titleUpdated < TITLE_EVERY && done != total) {
        return;
    }
    console.titleUpdated = now;
    const double seconds = std::chrono::duration<double>(now - console.titleStarted).count();
    const std::string text = console_progress_text(done, total, seconds);
    std::wstring wide(text.begin(), text.end());
    SetConsoleTitleW(wide.c_str());
}
