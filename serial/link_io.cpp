// Interrupt service and byte I/O: the handler moves bytes between the UART
// and the queues and keeps the modem status; the main program reaches the
// link only through link_reset_input, link_send, link_receive,
// link_line_closed and link_line_reopen.
#include "platform/pc.h"
#include "platform/pc_hardware.h"
#include "serial/link.h"
#include "serial/link_state.h"
#include "serial/queue.h"

uint8_t transmitterEmptySeen;
uint8_t modemStatus;
uint8_t dsrSeen;
uint16_t overrunCount;

static constexpr uint16_t OVERRUN_COUNT_MAX = 0xFFFF;

// A line status reading with OE: the UART lost a byte.
static void link_note_line_status(uint8_t status)
{
    if ((status & LSR_OE) != 0 && overrunCount < OVERRUN_COUNT_MAX) {
        ++overrunCount;
    }
}

// A change of DSR since the last reading means it was on at some time in
// between, even if it has gone off again by now.
void link_note_modem(uint8_t status)
{
    modemStatus = status;
    if ((status & (MSR_DSR | MSR_DDSR)) != 0) {
        dsrSeen = 1;
    }
}

void link_transmit_next()
{
    transmitterEmptySeen = 0;
    const uint16_t lineStatus = portBase + UART_LSR;
    const uint16_t transmitHolding = portBase + UART_THR;
    // A transmitter that empties THR at once takes the next byte as well;
    // one still shifting the previous byte out comes back here with THRE.
    QueueGets gets = queue_gets_start(transmitQueue);
    for (;;) {
        const uint16_t ready = queue_gets_ready(gets);
        const FarBuffer place = queue_gets_place(transmitQueue, gets);
        uint16_t taken = 0;
        while (taken < ready && (port_in(lineStatus) & LSR_THRE) != 0) {
            port_out(transmitHolding, far_get(place, taken++));
        }
        queue_gets_taken(gets, taken);
        // On past the wrap only if THRE never failed.
        if (taken < ready || ready == 0) {
            break;
        }
    }
    queue_gets_end(transmitQueue, gets);
}

void link_drain_receive()
{
    const uint16_t lineStatus = portBase + UART_LSR;
    const uint16_t receiveBuffer = portBase + UART_RBR;
    QueuePuts puts = queue_puts_start(receiveQueue);
    uint8_t status = port_in(lineStatus);
    uint8_t seen = 0;
    while ((status & LSR_DR) != 0) {
        const uint16_t room = queue_puts_room(puts);
        if (room == 0) {
            // Full: the byte overwrites the oldest, as queue_put does.
            seen |= status;
            queue_puts_put(receiveQueue, puts, port_in(receiveBuffer));
            status = port_in(lineStatus);
            continue;
        }
        const FarBuffer place = queue_puts_place(receiveQueue, puts);
        uint16_t placed = 0;
        do {
            seen |= status;
            far_put(place, placed++, port_in(receiveBuffer));
            status = port_in(lineStatus);
        } while (placed < room && (status & LSR_DR) != 0);
        queue_puts_placed(puts, placed);
    }
    queue_puts_end(receiveQueue, puts);
    // The last reading, without DR, may still report an overrun.
    link_note_line_status(static_cast<uint8_t>(seen | status));
    // The transmitter may have emptied meanwhile without the IIR ever
    // naming it (received data outranks it): remember to send.
    if ((seen & LSR_THRE) != 0) {
        transmitterEmptySeen = 1;
    }
}

// Entered with interrupts disabled; never enables them. Every pending cause
// is served before the end of interrupt, so the UART's interrupt output has
// fallen and the next cause makes a fresh edge at the controller.
void link_interrupt()
{
    transmitterEmptySeen = 0;
    uint8_t identity = port_in(portBase + UART_IIR);
    while ((identity & IIR_NO_INT) == 0) {
        switch (identity & IIR_ID_MASK) {
        case IIR_RLSI:
            // Reading acknowledges the error.
            link_note_line_status(port_in(portBase + UART_LSR));
            break;
        case IIR_RDI:
            link_drain_receive();
            break;
        case IIR_THRI:
            link_transmit_next();
            break;
        case IIR_MSI:
            // Bytes that came before a drop may still wait in the UART (a
            // FIFO below its trigger level names no received data yet):
            // queued first. Reading the status acknowledges the change.
            link_drain_receive();
            link_note_modem(port_in(portBase + UART_MSR));
            break;
        default:
            break;
        }
        identity = port_in(portBase + UART_IIR);
    }
    if (transmitterEmptySeen == 1) {
        link_transmit_next();
    }
    port_out(PIC_COMMAND, PIC_EOI);
}

void link_reset_input()
{
    // The handler's put into a full queue moves readIndex too: keep it out.
    pc_disable_interrupts();
    receiveQueue.readIndex = 0;
    receiveQueue.writeIndex = 0;
    receiveQueue.count.store(0, std::memory_order_relaxed);
    overrunCount = 0;
    pc_enable_interrupts();
}

uint16_t link_overruns()
{
    pc_disable_interrupts();
    const uint16_t count = overrunCount;
    pc_enable_interrupts();
    return count;
}

void link_send(int16_t value)
{
    // Only the handler makes room; sleep until it has run.
    while (transmitQueue.count.load() == QUEUE_SIZE) {
        pc_idle();
    }
    queue_put(transmitQueue, static_cast<uint8_t>(value & 0xFF));
    // The transmitter may be idle with no THRE interrupt to come: start it.
    pc_disable_interrupts();
    link_transmit_next();
    pc_enable_interrupts();
}

uint16_t link_send_pending()
{
    return transmitQueue.count.load();
}

// The status read may take an overrun's report from the handler: only for
// the end of sending, when received bytes no longer count.
bool link_sent_all()
{
    return transmitQueue.count.load() == 0 && (port_in(portBase + UART_LSR) & LSR_TEMT) != 0;
}

namespace {

template <typename Bytes>
void send_from(Bytes bytes, uint16_t size)
{
    while (size > 0) {
        while (transmitQueue.count.load() == QUEUE_SIZE) {
            pc_idle();
        }
        const uint16_t added = queue_add(transmitQueue, bytes, size);
        bytes = bytes + added;
        size = static_cast<uint16_t>(size - added);
        pc_disable_interrupts();
        link_transmit_next();
        pc_enable_interrupts();
    }
}

template <typename Buffer>
uint16_t receive_into(Buffer buffer, uint16_t size)
{
    pc_disable_interrupts();
    const uint16_t taken = queue_take(receiveQueue, buffer, size);
    pc_enable_interrupts();
    return taken;
}

} // namespace

void link_send_block(const uint8_t* bytes, uint16_t size)
{
    send_from(bytes, size);
}

void link_send_block(FarBuffer bytes, uint16_t size)
{
    send_from(bytes, size);
}

uint16_t link_receive_block(uint8_t* buffer, uint16_t size)
{
    return receive_into(buffer, size);
}

uint16_t link_receive_block(FarBuffer buffer, uint16_t size)
{
    return receive_into(buffer, size);
}

int16_t link_receive()
{
    pc_disable_interrupts();
    const int16_t value = queue_get(receiveQueue);
    pc_enable_interrupts();
    return value;
}

bool link_line_closed()
{
    pc_disable_interrupts();
    bool closed = dsrSeen == 1 && (modemStatus & MSR_DSR) == 0;
    if (closed) {
        // What the UART still holds came before the drop: into the queue,
        // and the line is not closed until the caller has taken it all.
        link_drain_receive();
        if (transmitterEmptySeen == 1) {
            link_transmit_next();
        }
        closed = receiveQueue.count.load(std::memory_order_relaxed) == 0;
    }
    pc_enable_interrupts();
    return closed;
}

static void link_copy_text(char* target, uint16_t size, const char* text)
{
    if (size == 0) {
        return;
    }
    uint16_t i = 0;
    while (i + 1 < size && text[i] != '\0') {
        target[i] = text[i];
        ++i;
    }
    target[i] = '\0';
}

LineReopen link_line_reopen(char* reason, uint16_t size)
{
    link_copy_text(reason, size, "");
    const PcLineState state = pc_line_reopen(portBase, reason, size);

    // A fresh start: nothing from before the reopen goes out or comes in.
    pc_disable_interrupts();
    receiveQueue.readIndex = 0;
    receiveQueue.writeIndex = 0;
    receiveQueue.count.store(0, std::memory_order_relaxed);
    transmitQueue.readIndex = 0;
    transmitQueue.writeIndex = 0;
    transmitQueue.count.store(0, std::memory_order_relaxed);
    link_note_modem(port_in(portBase + UART_MSR));
    const bool closed = dsrSeen == 1 && (modemStatus & MSR_DSR) == 0;
    pc_enable_interrupts();

    switch (state) {
    case PcLineState::WAITING:
        return LineReopen::WAITING;
    case PcLineState::FAILED:
        return LineReopen::FAILED;
    default:
        break;
    }
    // Open at this end, but the far side shows nothing (a cable whose
    // other end is not there).
    if (closed) {
        link_copy_text(reason, size, "the far side of the line is not there (DSR is off)");
        return LineReopen::FAILED;
    }
    link_copy_text(reason, size, "");
    return LineReopen::UP;
}
