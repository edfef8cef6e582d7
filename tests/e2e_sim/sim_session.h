// A fixture for whole sessions of the built client against tovrel-amiga-sim
// over TCP: a scratch tree with the AMIGA's state and the PC's directory.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer.h"
#include "sim_process.h"
#include "tests/support/temp_dir.h"

// True when one of the output's lines is exactly line.
inline bool has_line(const std::string& text, const std::string& line)
{
    for (const std::string& one : output_lines(text)) {
        if (one == line) {
            return true;
        }
    }
    return false;
}

class SimSession : public ::testing::Test {
protected:
    // A session of keys against tovrel-amiga-sim with these flags; its
    // exit status.
    int session(const std::string& keys, std::vector<std::string> flags, std::vector<std::string> env = {})
    {
        std::vector<std::string> args{"--listen", "127.0.0.1:0", "--state", state, "--log", work + "/sim.log"};
        args.insert(args.end(), flags.begin(), flags.end());
        SimProcess sim(args);
        const std::string address = sim.value("listening ");
        EXPECT_FALSE(address.empty());
        env.push_back("TOVREL_COM1=tcp:" + address);
        env.push_back("TOVREL_TIMEOUT=20");
        ClientRun client(pc, env, keys, {"1", "9"});
        const int status = client.finish(std::chrono::seconds(120));
        transcript = client.transcript();
        return status;
    }

    std::string sim_log() { return read_text(work + "/sim.log"); }

    TempDir scratch;
    std::string work = scratch.path();
    std::string state = work + "/amiga";
    std::string pc = work + "/pc";
    Bytes original;
    std::string transcript;
};
