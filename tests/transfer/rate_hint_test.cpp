// A session whose first exchange is never answered with an ACK says once
// that the AMIGA's server may run at another rate, and how to start it at
// this PC's; a session that has had an answer never says it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "peer.h"
#include "tests/support/temp_dir.h"

namespace {

struct HintCase {
    const char* name;
    const char* rate;        // the PC's rate number
    bool firstAnswered;      // the first motoron gets its ACK
    Bytes noise;             // sent to each motoron that gets no ACK
    int hints;               // how often the hint appears
};

const HintCase HINT_CASES[] = {
    {"silence", "9", false, {}, 1},
    {"bytes that are not an ACK", "5", false, {7, 255, 1, 3}, 1},
    {"an answer first", "9", true, {}, 0},
};

std::string hint_for(const char* rate)
{
    return std::string("The AMIGA's server may run at another rate: start it as TovrelServer ") + rate + ".";
}

TEST(RateHint, SaidOnceWhenTheFirstExchangeGetsNoAck)
{
    for (const HintCase& c : HINT_CASES) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        ScriptedPeer peer;
        ClientRun client(scratch.path(),
                         {"TOVREL_TIMEOUT=1", "TOVREL_LINK=seed", "TOVREL_COM1=tcp:127.0.0.1:" + std::to_string(peer.port())},
                         "motoron\r\nmotoron\r\n", {"1", c.rate});
        peer.accept_client();
        EXPECT_EQ(peer.receive(2), (Bytes{2, 1}));
        if (c.firstAnswered) {
            peer.send_ack();
        } else {
            peer.send(c.noise);
        }
        // The second finds the link out of step, and nothing answers its check.
        EXPECT_NE(client.finish(), 0);
        const std::vector<std::string> lines = output_lines(client.transcript());
        EXPECT_EQ(std::count(lines.begin(), lines.end(), hint_for(c.rate)), c.hints) << client.transcript();
    }
}

} // namespace
