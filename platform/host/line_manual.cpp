/*
 * Moves bytes by hand between its caller and the UART: line_receive hands over what manual_receive
 * queued, and manual_take_sent empties `sent`. The manual_ calls take the client's lock
 * themselves, so line_start must come first and the caller must not hold that lock.
 */
#include "platform/host/line_manual.h"

void ManualLine::line_start(LineClient& newClient) { client = &newClient; }

uint8_t ManualLine::line_receive()
{
    // The queue must hold a byte here, since front() on an empty one is undefined.
    const uint8_t byte = incoming.front();
    incoming.pop_front();
    return byte;
}

void ManualLine::manual_receive(const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> guard(client->line_lock());
    incoming.insert(incoming.end(), bytes.begin(), bytes.end());
    client->line_changed();
}

std::vector<uint8_t> ManualLine::manual_take_sent()
{
    std::lock_guard<std::mutex> guard(client->line_lock());
    std::vector<uint8_t> taken;
    taken.swap(sent);
    return taken;
}

void ManualLine::manual_hold(bool hold)
{
    std::lock_guard<std::mutex> guard(client->line_lock());
    held = hold;
    client->line_changed();
}

void ManualLine::manual_modem_inputs(uint8_t inputs)
{
    std::lock_guard<std::mutex> guard(client->line_lock());
    client->line_modem_inputs(inputs);
}

size_t ManualLine::manual_waiting()
{
    std::lock_guard<std::mutex> guard(client->line_lock());
    return incoming.size();
}

ManualLine::Modem ManualLine::manual_modem()
{
    std::lock_guard<std::mutex> guard(client->line_lock());
    return modem;
}

LineFormat ManualLine::manual_format()
{
    std::lock_guard<std::mutex> guard(client->line_lock());
    return lastFormat;
}
