// The AMIGA's state in a directory: df0.adf (the disk in DF0:), kick.rom
// and files/ (the AMIGA's files; a volume prefix is a subdirectory).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class SimState {
public:
    // Uses DIR, making it and whatever it lacks (a formatted disk, a ROM,
    // files/ with the disk's files). An empty DIR means a fresh temporary
    // directory. False with a message when the directory cannot be used.
    bool open(const std::string& dir, std::string& error);

    const std::string& dir() const { return dir_; }
    std::string disk_path() const { return dir_ + "/df0.adf"; }
    std::string rom_path() const { return dir_ + "/kick.rom"; }
    std::string files_path() const { return dir_ + "/files"; }

    // Track t of the disk; bytes the image lacks read as 0.
    void read_track(int track, std::uint8_t* buffer) const;
    bool write_track(int track, const std::uint8_t* buffer, std::string& error) const;

    // The ROM's 524,288 bytes; a short kick.rom is padded with 0.
    void read_rom(std::uint8_t* buffer) const;

    // The host path of an existing regular file for a remote name; false
    // when the name is refused or nothing matches.
    bool find_file(const std::string& remoteName, std::string& path) const;

    enum class Placement { Placed, Refused, Failed };

    // Where a file put under a remote name goes: an existing file matched
    // without regard to case keeps its spelling, missing directories are
    // made. Refused for a name that could reach outside files/; Failed with
    // a reason when it cannot be stored there.
    Placement place_file(const std::string& remoteName, std::string& path, std::string& error) const;

private:
    std::string dir_;
};

// Creates a fresh directory for a state under $TMPDIR or /tmp.
bool sim_make_temp_dir(std::string& dir, std::string& error);

// The temporary file a put is written to, made beside path: returns its fd
// and its name in temporary, or -1 with errno set. Its name has a shape of
// its own, and SimState::open removes files of that shape anywhere under
// files/: they are left over from a server that was killed mid-put.
int sim_make_put_temporary(const std::string& path, std::string& temporary);

// True for a file name (without directory) of that shape.
bool sim_is_put_temporary_name(const std::string& name);

// For a program that ends on signals: from this call on, the put in
// progress is noted (sim_note_put; "" when it is done) where
// sim_remove_put_in_progress, which is async-signal-safe, finds it. Notes
// and signals must come on one thread.
void sim_note_puts_for_signals();
void sim_note_put(const std::string& temporary);
void sim_remove_put_in_progress();
