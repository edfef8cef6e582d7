// LINKSTRS.COM: the serial driver under load while DOS and the BIOS work.
// Once it has sent READY, a peer sends STRESS_BYTES bytes of a known
// pattern at 115200 (bytes that wait unread are lost in DOSBox); every byte
// is checked and echoed, while between looks at the queue the program
// writes, reads back and checks a file and writes to the screen, so that
// interrupts land inside DOS and BIOS calls. The peer sends DONE once it
// holds the whole echo. Prints "ok ..." / "FAIL ..."; the exit status is the
// number of failures.
#include "platform/console.h"
#include "platform/files.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/pc.h"
#include "serial/link.h"
#include "shell/startup.h"

namespace {

constexpr int32_t STRESS_BYTES = 40000;
constexpr uint16_t CHUNK_SIZE = 1024;
constexpr uint32_t SILENCE_LIMIT_MS = 5000;
constexpr uint8_t READY = 'R';
constexpr int16_t PEER_DONE = 'D';

uint8_t written[CHUNK_SIZE];
uint8_t readBack[CHUNK_SIZE];

uint8_t pattern(int32_t index)
{
    return static_cast<uint8_t>(index * 7 % 251);
}

bool file_round_trip(uint16_t round)
{
    for (uint16_t i = 0; i < CHUNK_SIZE; ++i) {
        written[i] = static_cast<uint8_t>(i + round);
    }
    FileHandle file = file_open("stress.bin", FileMode::CREATE);
    bool ok = file != FILE_NONE && file_write(file, written, CHUNK_SIZE) == CHUNK_SIZE;
    ok = file_close(file) && ok;
    file = file_open("stress.bin", FileMode::READ);
    ok = ok && file != FILE_NONE && file_read(file, readBack, CHUNK_SIZE) == CHUNK_SIZE;
    file_close(file);
    for (uint16_t i = 0; ok && i < CHUNK_SIZE; ++i) {
        ok = readBack[i] == written[i];
    }
    return ok;
}

void report(bool passed, const char* text, int32_t value)
{
    char line[FORMAT_BUFFER_SIZE];
    text_print(line, FORMAT_BUFFER_SIZE, "%s %s %ld\n", passed ? "ok" : "FAIL", text, value);
    system_print(line);
}

} // namespace

int16_t program_main(int16_t, const char* const*)
{
    LinkSettings settings{1, 0, 10, 8, 0, 1};
    link_open(&settings);
    link_send(READY);
    int32_t received = 0;
    int32_t wrong = 0;
    int32_t fileFailures = 0;
    uint16_t rounds = 0;
    uint32_t lastByte = system_millis();
    while (received < STRESS_BYTES && system_millis() - lastByte < SILENCE_LIMIT_MS) {
        for (int16_t value; (value = link_receive()) >= 0;) {
            if (value != pattern(received)) {
                ++wrong;
            }
            link_send(value);
            ++received;
            lastByte = system_millis();
        }
        if (!file_round_trip(rounds)) {
            ++fileFailures;
        }
        console_format("round %d, %ld bytes\r", static_cast<int16_t>(rounds), received);
        ++rounds;
    }
    // link_close drops what is still queued, and DOSBox what it has not
    // passed on yet: wait for the peer's word that the echo is complete.
    bool peerDone = false;
    uint32_t drainStart = system_millis();
    while (!peerDone && system_millis() - drainStart < SILENCE_LIMIT_MS) {
        peerDone = link_receive() == PEER_DONE;
        pc_idle();
    }
    link_close();
    file_delete("stress.bin");
    int16_t failures = 0;
    report(received == STRESS_BYTES, "bytes received", received);
    report(wrong == 0, "bytes out of pattern", wrong);
    report(fileFailures == 0, "file round trips failed", fileFailures);
    report(rounds > 10, "rounds of DOS and BIOS work", rounds);
    report(peerDone, "peer took the whole echo", peerDone);
    failures += received != STRESS_BYTES;
    failures += wrong != 0;
    failures += fileFailures != 0;
    failures += rounds <= 10;
    failures += !peerDone;
    return failures;
}
