// The AMIGA's state in a directory: df0.adf (the disk in DF0:), kick.rom
// and files/ (the AMIGA's files; a volume prefix is a subdirectory).
// Every name beneath the directory is opened without following symbolic
// links, so nothing outside it is ever read or written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/protocol.h"

// An open file descriptor, closed with it.
class SimFd {
public:
    SimFd() = default;
    explicit SimFd(int fd) : fd_(fd) {}
    ~SimFd() { reset(); }
    SimFd(SimFd&& other) noexcept : fd_(other.release()) {}
    SimFd& operator=(SimFd&& other) noexcept;
    SimFd(const SimFd&) = delete;
    SimFd& operator=(const SimFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

class SimState {
public:
    // Uses DIR, making it and whatever it lacks (a formatted disk, a ROM,
    // files/ with the disk's files). An empty DIR means a fresh temporary
    // directory. False with a message when the directory cannot be used,
    // among them a df0.adf, kick.rom or files that is a symbolic link.
    bool open(const std::string& dir, std::string& error);

    const std::string& dir() const { return dir_; }
    std::string disk_path() const { return dir_ + "/df0.adf"; }
    std::string rom_path() const { return dir_ + "/kick.rom"; }
    std::string files_path() const { return dir_ + "/files"; }

    // The state directory itself, opened for the *at calls.
    SimFd open_dir() const;

    // Track t of the disk, its tracks of size bytes (a high-density disk's
    // are twice the default); bytes the image lacks read as 0.
    void read_track(int track, std::uint8_t* buffer, std::size_t size = sim::TRACK_SIZE) const;
    bool write_track(int track, const std::uint8_t* buffer, std::string& error,
                     std::size_t size = sim::TRACK_SIZE) const;

    // The ROM's 524,288 bytes; a short kick.rom is padded with 0.
    void read_rom(std::uint8_t* buffer) const;

    // The existing regular file for a remote name, opened for reading.
    // Invalid when the name is refused or nothing matches, and then with a
    // reason when something matches that cannot be read (a symbolic link
    // anywhere on the way among them).
    SimFd open_file(const std::string& remoteName, std::string& reason) const;

    enum class Placement { Placed, Refused, Failed };

    // Where a file put under a remote name goes: its directory, opened, and
    // its entry there. An existing file matched without regard to case
    // keeps its spelling, missing directories are made. Refused for a name
    // that could reach outside files/; Failed with a reason when it cannot
    // be stored there (a symbolic link on the way or of that name too).
    Placement place_file(const std::string& remoteName, SimFd& directory, std::string& entry,
                         std::string& error) const;

private:
    std::string dir_;
};

// Creates a fresh directory for a state under $TMPDIR or /tmp (on Windows,
// its temporary directory); state_files.h's system files hold it.
bool sim_make_temp_dir(std::string& dir, std::string& error);

// True for a file name (without directory) of a put's temporary shape.
// SimState::open removes files of that shape anywhere under files/: they
// are left over from a server that was killed mid-put.
bool sim_is_put_temporary_name(const std::string& name);

// A put in progress: written to a temporary file of that shape made in
// directory, which stays open until the put is stored or dropped. The fd,
// and its name in temporary; -1 with errno set when it cannot be made (also
// once sim_end_puts was called).
int sim_make_put_temporary(int directory, std::string& temporary);
// Renames the temporary over entry; false with errno set when it cannot (also
// once sim_end_puts was called, and then the temporary is gone already).
bool sim_store_put(int directory, const std::string& temporary, const std::string& entry);
// Removes the temporary of a put that did not finish.
void sim_drop_put(int directory, const std::string& temporary);

// For a program that ends while servers may still run on other threads:
// removes every put temporary in progress, and no put starts or is stored
// after it.
void sim_end_puts();

// For a program that ends on signals: from this call on, the put in
// progress is also noted where sim_remove_put_in_progress, which is
// async-signal-safe, finds it. Puts and signals must come on one thread.
void sim_note_puts_for_signals();
void sim_remove_put_in_progress();
