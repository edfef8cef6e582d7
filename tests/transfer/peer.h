// A scripted AMIGA for the client's tests: a TCP server on loopback that
// the client (TOVREL_COM1=tcp:...) connects to, and whose test reads what
// the client sent and answers byte by byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

using Bytes = std::vector<uint8_t>;

class ScriptedPeer {
public:
    ScriptedPeer();
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    uint16_t port() const { return port_; }
    // Waits for the client's connection.
    void accept_client();
    // Exactly count bytes from the client; fewer if it went quiet or away.
    Bytes receive(size_t count, std::chrono::milliseconds patience = std::chrono::seconds(20));
    // Everything that arrives within quiet of silence.
    Bytes drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300));
    void send(const Bytes& bytes);
    void send_ack() { send(Bytes{0}); }

private:
    int listenFd_ = -1;
    int fd_ = -1;
    uint16_t port_ = 0;
};

// The built client, run in a directory of its own with piped commands;
// stdout (a transcript of the screen) is collected.
class ClientRun {
public:
    ClientRun(const std::string& workDir, const std::vector<std::string>& env, const std::string& keys,
              const std::vector<std::string>& args = {});
    // The steps' keys, each after its pause, then the end of input.
    ClientRun(const std::string& workDir, const std::vector<std::string>& env, std::vector<KeyStep> steps,
              const std::vector<std::string>& args = {});
    // The same started through launcher (a command that ends by running
    // the arguments after it); with no steps, type() gives the keys.
    ClientRun(const std::string& workDir, const std::vector<std::string>& env, std::vector<KeyStep> steps,
              const std::vector<std::string>& args, const std::vector<std::string>& launcher);
    ~ClientRun();
    // Keys typed now, for a run started without steps; then end_input().
    void type(const std::string& keys) { child_.write_input(keys); }
    void end_input() { child_.close_input(); }
    // Waits until the transcript holds text; whether it came in time.
    bool wait_for(const std::string& text, std::chrono::milliseconds patience = std::chrono::seconds(20));
    // Waits for the program's end; the exit status, or -1 after a kill.
    int finish(std::chrono::milliseconds patience = std::chrono::seconds(30));
    const std::string& transcript() const { return child_.output(); }

    int pid() const { return child_.pid(); }

private:
    ChildProcess child_;
};

// The extended link's question, as a client asks it before its first
// exchange: a get file of 0x01 "tovrel.link".
Bytes question_name();
// The question answered as a server without the extension does: size 0.
void serve_seed_question(ScriptedPeer& peer);

// Helpers for building expectations.
Bytes bytes_of(const std::string& text);
Bytes concat(std::initializer_list<Bytes> parts);
Bytes pattern_block(size_t size, uint8_t seed);
Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& bytes);
// The transcript's lines, without the prompt lines ("-> ...").
std::vector<std::string> output_lines(const std::string& transcript);
