/*
 * Gives the loopback line its 64 KiB echo ring, allocated at construction.
 */
#include "platform/host/lines/line_loopback.h"

namespace {
constexpr size_t ECHO_CAPACITY = 64 * 1024;
}

LoopbackLine::LoopbackLine() : echo(ECHO_CAPACITY) {}
