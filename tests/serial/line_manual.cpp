/*
 * Keeps both directions of a serial line in memory so that a test can play the far end. Bytes from
 * manual_receive wait until the client fetches them one at a time, and bytes the client sends pile
 * up until manual_take_sent empties the list. One mutex guards these and the recorded settings.
 * line_start must run before any call that notifies the client.
 */
#include "line_manual.h"

void ManualLine::line_start(LineClient& newClient) { client = &newClient; }

bool ManualLine::line_can_send()
{
    std::lock_guard<std::mutex> guard(lock);
    return !held;
}

void ManualLine::line_send(uint8_t byte)
{
    std::lock_guard<std::mutex> guard(lock);
    sent.push_back(byte);
}

bool ManualLine::line_can_receive()
{
    std::lock_guard<std::mutex> guard(lock);
    return !incoming.empty();
}

uint8_t ManualLine::line_receive()
{
    std::lock_guard<std::mutex> guard(lock);
    // The deque must not be empty here; callers ask line_can_receive first.
    const uint8_t byte = incoming.front();
    incoming.pop_front();
    return byte;
}

void ManualLine::line_configure(const LineFormat& format)
{
    std::lock_guard<std::mutex> guard(lock);
    lastFormat = format;
}

void ManualLine::line_modem(bool dtr, bool rts, bool)
{
    std::lock_guard<std::mutex> guard(lock);
    modem = {dtr, rts};
}

void ManualLine::manual_receive(const std::vector<uint8_t>& bytes)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        incoming.insert(incoming.end(), bytes.begin(), bytes.end());
    }
    // Called after the lock is released: a client that answers by calling line_can_receive or
    // line_receive would otherwise deadlock on the same mutex.
    client->line_changed();
}

std::vector<uint8_t> ManualLine::manual_take_sent()
{
    std::lock_guard<std::mutex> guard(lock);
    std::vector<uint8_t> taken;
    taken.swap(sent);
    return taken;
}

void ManualLine::manual_hold(bool hold)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        held = hold;
    }
    client->line_changed();
}

void ManualLine::manual_modem_inputs(uint8_t inputs) { client->line_modem_inputs(inputs); }

size_t ManualLine::manual_waiting()
{
    std::lock_guard<std::mutex> guard(lock);
    return incoming.size();
}

ManualLine::Modem ManualLine::manual_modem()
{
    std::lock_guard<std::mutex> guard(lock);
    return modem;
}

LineFormat ManualLine::manual_format()
{
    std::lock_guard<std::mutex> guard(lock);
    return lastFormat;
}
