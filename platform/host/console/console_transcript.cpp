#include "platform/host/console/console_transcript.h"

#include "platform/host/console/console_glyphs.h"

ConsoleTranscript::ConsoleTranscript(const ConsoleScreen& screen, bool utf8)
    : screen(screen), utf8(utf8)
{
    // Rows above the cursor at the start hold nothing of ours.
    next = line_of(screen.row());
}

std::string ConsoleTranscript::take()
{
    std::string lines;
    lines.swap(out);
    return lines;
}

void ConsoleTranscript::emit_through(int64_t line)
{
    for (; next <= line; ++next) {
        int64_t row = next - base;
        if (row >= 1 && row <= screen.rows()) {
            for (char c : screen.text(static_cast<int16_t>(row))) {
                console_glyph(static_cast<uint8_t>(c), utf8, out);
            }
        }
        out += '\n';
    }
}

void ConsoleTranscript::finish_pending()
{
    for (int16_t row = screen.rows(); row >= 1 && line_of(row) >= next; --row) {
        if (!screen.blank(row)) {
            emit_through(line_of(row));
            return;
        }
    }
}

void ConsoleTranscript::finish()
{
    finish_pending();
}

void ConsoleTranscript::scrolling()
{
    // Row 1 is about to be lost (on a one-row screen it is the cursor's).
    emit_through(line_of(1));
}

void ConsoleTranscript::scrolled()
{
    ++base;
}

void ConsoleTranscript::clearing()
{
    finish_pending();
    // The blank screen starts at the next line.
    base = next - 1;
}

void ConsoleTranscript::row_changed()
{
    emit_through(line_of(screen.row()) - 1);
}
