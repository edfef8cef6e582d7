/*
 * Keeps the simulated machine's disk image, ROM and file tree in one directory and serves them by
 * track or by remote name. SimState::open must succeed first: it settles the path, fills in what
 * is missing and clears leftovers, and the later methods reopen the directory from that path.
 * Remote names are walked one component at a time from an open directory, without following links.
 * An upload passes from place_file to sim_make_put_temporary and ends in sim_store_put or
 * sim_drop_put; these share a locked list of puts in progress, which sim_end_puts empties and
 * closes for good. A second, lock-free note of a put serves signal handlers, which cannot take
 * that lock.
 */
#include "sim/state.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "sim/default_content.h"
#include "sim/protocol.h"
#include "sim/remote_name.h"
#include "sim/state_files.h"

namespace {

constexpr const char* DISK_NAME = "df0.adf";
constexpr const char* ROM_NAME = "kick.rom";
constexpr const char* FILES_NAME = "files";
constexpr const char* FILES_STAGING_NAME = "files.new";
constexpr const char* NEW_SUFFIX = ".new";
constexpr const char* DISK_VOLUME_DIR = "df0";   // files/df0 also holds the disk's files
constexpr const char* PUT_PREFIX = SIM_PUT_PREFIX;
// sizeof counts the closing NUL, hence the - 1: the prefix has 12 characters, and a full temporary
// name has 18.
constexpr std::size_t PUT_PREFIX_LENGTH = sizeof SIM_PUT_PREFIX - 1;
constexpr std::size_t PUT_UNIQUE_LENGTH = 6;
constexpr int PUT_NAME_TRIES = 100;
constexpr char UNIQUE_CHARS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Includes the closing NUL, so a noted name can have 255 characters.
constexpr std::size_t NOTED_NAME_MAX = 256;
constexpr const char* LINK_REASON = "a symbolic link";

// Must be called before anything else can change errno.
std::string errno_text()
{
    return std::strerror(errno);
}

// The reason an open beneath a directory failed.
std::string open_failure_text()
{
    // ELOOP is what an open that refuses to follow links reports, and the system's own text for it
    // would speak of too many levels.
    return errno == ELOOP ? LINK_REASON : errno_text();
}

using Kind = SimKind;

Kind kind_of(int dir, const std::string& name)
{
    return sim_kind_at(dir, name);
}

SimFd open_directory(int dir, const std::string& name)
{
    return SimFd(sim_open_dir_at(dir, name));
}

// The directory name in dir, made when missing.
SimFd make_directory(int dir, const std::string& name, std::string& error)
{
    // An existing entry is accepted here whatever it is; the open that follows finds out whether
    // it is a directory.
    if (!sim_make_dir_at(dir, name) && errno != EEXIST) {
        error = "cannot make directory '" + name + "': " + errno_text();
        return SimFd();
    }
    SimFd made = open_directory(dir, name);
    if (!made.valid()) {
        error = "cannot open directory '" + name + "': " + open_failure_text();
    }
    return made;
}

std::vector<std::string> entries_of(int dir)
{
    return sim_entries_at(dir);
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        long written = sim_write(fd, data, size);
        // A write of 0 bytes counts as a failure, since trying again could loop forever.
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Writes a whole file in dir under a temporary name and renames it into
// place, so that nobody sees half of it.
bool write_new_file(int dir, const std::string& name, const std::vector<std::uint8_t>& data, std::string& error)
{
    std::string temporary = name + NEW_SUFFIX;
    sim_remove_at(dir, temporary.c_str());   // left by a start that was stopped
    int fd = sim_open_at(dir, temporary, SimOpen::CreateNew);
    if (fd < 0) {
        error = "cannot create '" + temporary + "': " + errno_text();
        return false;
    }
    bool ok = write_all(fd, data.data(), data.size());
    // The close stands first so that it runs even after a failed write. A failed close counts too,
    // because some systems report a write error that late.
    ok = sim_close(fd) && ok;
    // When the data is incomplete the rename is skipped, so whatever stood under the final name
    // stays as it was.
    if (!ok || !sim_rename_at(dir, temporary, name)) {
        error = "cannot write '" + name + "': " + errno_text();
        sim_remove_at(dir, temporary.c_str());
        return false;
    }
    return true;
}

// Reads up to size bytes of name in dir at offset; the rest of the buffer is 0.
void read_padded(const SimFd& dir, const char* name, std::uint64_t offset, std::uint8_t* buffer, std::size_t size)
{
    // Zeroed first, so a missing file, a short one and a read error all leave defined bytes. The
    // caller is not told which of them happened.
    std::fill_n(buffer, size, 0);
    SimFd file(dir.valid() ? sim_open_at(dir.get(), name, SimOpen::Read) : -1);
    if (!file.valid()) {
        return;
    }
    std::size_t done = 0;
    while (done < size) {
        long got = sim_read_at(file.get(), buffer + done, size - done, offset + done);
        if (got <= 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
}

// Folds A to Z and leaves other bytes alone, so names with accented letters must match exactly in
// those letters.
unsigned char fold(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool same_name(const std::string& a, const std::string& b)
{
    // The sizes are compared first because std::equal takes the length from a and would otherwise
    // read past the end of a shorter b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

// The entry of dir that is called name, regardless of case as on AmigaDOS;
// the one the system opens under name wins (exactly so spelt; on Windows,
// the only one), then the first in name order. Empty when none.
std::string match_entry(int dir, const std::string& name)
{
    std::string spelt = sim_spelling_at(dir, name);
    if (!spelt.empty()) {
        return spelt;
    }
    std::vector<std::string> matches;
    for (const std::string& entry : entries_of(dir)) {
        if (same_name(entry, name)) {
            matches.push_back(entry);
        }
    }
    // Sorted because the system may list entries in any order: with README and Readme both
    // present, README is chosen on every call.
    std::sort(matches.begin(), matches.end());
    return matches.empty() ? "" : matches.front();
}

// The default files under dir, their directories made.
bool fill_files(int dir, std::string& error)
{
    for (const DiskFile& file : sim_default_files()) {
        // Works on a duplicate, so that closing it does not close the caller's descriptor and each
        // file starts again from dir.
        SimFd at(sim_dup(dir));
        std::size_t start = 0;
        for (std::size_t slash; at.valid() && (slash = file.path.find('/', start)) != std::string::npos;
             start = slash + 1) {
            // The new directory is opened relative to the old one before the assignment closes the
            // old one. For a path "t/x" this makes t, and x is then written into it.
            at = make_directory(at.get(), file.path.substr(start, slash - start), error);
        }
        if (!at.valid() || !write_new_file(at.get(), file.path.substr(start), file.data, error)) {
            return false;
        }
    }
    return true;
}

// Must accept every character in UNIQUE_CHARS, or leftovers with the others would not be
// recognised and removed.
bool is_unique_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Removes put temporaries in dir and its subdirectories; symbolic links
// are not followed, so nothing outside is touched.
void remove_put_leftovers(int dir)
{
    // The names are collected before anything is removed, so the removals do not disturb a listing
    // in progress.
    for (const std::string& name : entries_of(dir)) {
        Kind kind = kind_of(dir, name);
        if (kind == Kind::Directory) {
            SimFd subdirectory = open_directory(dir, name);
            if (subdirectory.valid()) {
                remove_put_leftovers(subdirectory.get());
            }
        } else if (kind == Kind::Regular && sim_is_put_temporary_name(name)) {
            sim_remove_at(dir, name.c_str());
        }
    }
}

// The puts in progress on every thread, for sim_end_puts. Never freed: a
// server thread may still use it while the program ends.
struct PutRecord {
    // Borrowed from the upload and not closed here. The record has to go before the upload closes
    // this descriptor, whose number could then stand for something else.
    int directory;
    std::string temporary;
};

// The mutex guards the other members. Once ended is true it stays so, and no new put can begin.
struct Puts {
    std::mutex mutex;
    std::vector<PutRecord> active;
    bool ended = false;
    std::mt19937_64 random{std::random_device{}()};
};

Puts& puts()
{
    // A local static is set up once, even when several threads arrive together.
    static Puts* all = new Puts;
    return *all;
}

// The caller must hold the mutex. A missing record is no error: sim_end_puts may have cleared the
// list already.
void forget_put(Puts& all, int directory, const std::string& temporary)
{
    auto found = std::find_if(all.active.begin(), all.active.end(), [&](const PutRecord& record) {
        return record.directory == directory && record.temporary == temporary;
    });
    if (found != all.active.end()) {
        all.active.erase(found);
    }
}

// The put in progress, for a signal handler: armed only while notedName
// holds a whole name.
std::atomic<bool> notingPuts{false};
std::atomic<bool> notedArmed{false};
int notedDirectory = -1;
char notedName[NOTED_NAME_MAX];
// An atomic that used a lock could hang the handler if the signal arrived while that lock was
// held.
static_assert(std::atomic<bool>::is_always_lock_free, "read by a signal handler");

// Called with the mutex of puts() held, which keeps two threads from writing the name at once. An
// empty name just disarms the note.
void note_put(int directory, const std::string& temporary)
{
    if (!notingPuts) {
        return;
    }
    // Disarmed before the name changes and armed again after the directory is set, so a signal in
    // between finds nothing to remove instead of half a name.
    notedArmed = false;
    if (!temporary.empty() && temporary.size() < NOTED_NAME_MAX) {
        std::copy(temporary.begin(), temporary.end(), notedName);
        notedName[temporary.size()] = '\0';
        notedDirectory = directory;
        notedArmed = true;
    }
}

}  // namespace

SimFd& SimFd::operator=(SimFd&& other) noexcept
{
    if (this != &other) {
        // other gives up its descriptor before the old one here is closed, so one object owns it
        // at any time.
        reset(other.release());
    }
    return *this;
}

// The caller now has to close the descriptor; this object will not.
int SimFd::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// The result of the close is discarded, so code that must know it closes the released descriptor
// itself, as write_track does. Passing in the descriptor already held would close it and keep the
// dead number.
void SimFd::reset(int fd)
{
    if (fd_ >= 0) {
        sim_close(fd_);
    }
    fd_ = fd;
}

// Stricter than the filter on remote names: the exact case and the full length of 18 are required,
// so other files that merely begin with the prefix survive the cleanup. The length test comes
// first and keeps the later two within the string.
bool sim_is_put_temporary_name(const std::string& name)
{
    return name.size() == PUT_PREFIX_LENGTH + PUT_UNIQUE_LENGTH && name.compare(0, PUT_PREFIX_LENGTH, PUT_PREFIX) == 0 &&
           std::all_of(name.begin() + PUT_PREFIX_LENGTH, name.end(), is_unique_char);
}

// Returns a descriptor, or -1 with errno set. The lock is held from the ended test until the
// record is added, so sim_end_puts cannot run in between and miss a new file. The directory must
// stay open until the put is stored or dropped.
int sim_make_put_temporary(int directory, std::string& temporary)
{
    Puts& all = puts();
    std::lock_guard<std::mutex> lock(all.mutex);
    if (all.ended) {
        errno = ECANCELED;
        return -1;
    }
    // Both bounds are included: the array has 62 characters and a NUL, so the last usable index is
    // 63 - 2 = 61.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof UNIQUE_CHARS - 2);
    int fd = -1;
    for (int i = 0; i < PUT_NAME_TRIES && fd < 0; ++i) {
        temporary = PUT_PREFIX;
        for (std::size_t j = 0; j < PUT_UNIQUE_LENGTH; ++j) {
            temporary += UNIQUE_CHARS[pick(all.random)];
        }
        fd = sim_open_at(directory, temporary, SimOpen::CreatePrivate);
        // A name already taken is worth another try; another error would most likely come back
        // each time. After 100 taken names the result is -1 with EEXIST still in errno.
        if (fd < 0 && errno != EEXIST) {
            return -1;
        }
    }
    if (fd >= 0) {
        all.active.push_back({directory, temporary});
        note_put(directory, temporary);
    }
    return fd;
}

// Record and rename change under one lock, so sim_end_puts finds either a temporary it can remove
// or a finished file it leaves alone. On failure the temporary is gone and errno holds the reason.
bool sim_store_put(int directory, const std::string& temporary, const std::string& entry)
{
    Puts& all = puts();
    std::lock_guard<std::mutex> lock(all.mutex);
    if (all.ended) {
        errno = ECANCELED;
        return false;
    }
    note_put(-1, "");
    forget_put(all, directory, temporary);
    if (!sim_rename_at(directory, temporary, entry)) {
        // The removal may overwrite errno, which the caller turns into its message.
        int failure = errno;
        sim_remove_at(directory, temporary.c_str());
        errno = failure;
        return false;
    }
    return true;
}

void sim_drop_put(int directory, const std::string& temporary)
{
    Puts& all = puts();
    std::lock_guard<std::mutex> lock(all.mutex);
    note_put(-1, "");
    forget_put(all, directory, temporary);
    // After the end, sim_end_puts has already tried to remove every recorded temporary.
    if (!all.ended) {
        sim_remove_at(directory, temporary.c_str());
    }
}

// For an ordered shutdown. It waits for the mutex, so a signal handler must not call it; later
// attempts to begin or store a put fail with ECANCELED.
void sim_end_puts()
{
    Puts& all = puts();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.ended = true;
    for (const PutRecord& record : all.active) {
        sim_remove_at(record.directory, record.temporary.c_str());
    }
    all.active.clear();
}

// Until this is called note_put does nothing, so a put begun earlier is not noted.
void sim_note_puts_for_signals()
{
    notingPuts = true;
}

// Takes no lock and allocates nothing itself, because the signal may have interrupted a thread
// that holds the mutex.
void sim_remove_put_in_progress()
{
    if (notedArmed) {
        sim_remove_at(notedDirectory, notedName);
    }
}

namespace {

// An entry of the state that must be of one kind, or missing.
bool check_entry(int dir, const std::string& path, const char* name, Kind wanted, std::string& error)
{
    Kind kind = kind_of(dir, name);
    if (kind == Kind::Missing || kind == wanted) {
        return true;
    }
    const std::string where = "'" + path + "/" + name + "'";
    if (kind == Kind::Link) {
        error = where + " is a symbolic link, which is not followed";
    } else {
        error = where + (wanted == Kind::Directory ? " is not a directory" : " is not a regular file");
    }
    return false;
}

}  // namespace

// Can be run on an existing state: what is there is kept, and missing parts are made. The three
// entries are checked before the first one is created, so a state with a wrong entry is refused
// without adding files to it.
bool SimState::open(const std::string& dir, std::string& error)
{
    dir_ = dir;
    // An empty path asks for a temporary directory, whose path is then stored in dir_.
    if (dir_.empty() && !sim_make_temp_dir(dir_, error)) {
        return false;
    }
    // "state//" becomes "state", while "/" stays, as the size test keeps the last character.
    while (dir_.size() > 1 && dir_.back() == '/') {
        dir_.pop_back();
    }
    const Kind kind = sim_path_kind(dir_);
    if (kind != Kind::Missing && kind != Kind::Directory) {
        error = "state '" + dir_ + "' is not a directory";
        return false;
    }
    if (!sim_make_directories(dir_, error)) {
        return false;
    }
    SimFd root = open_dir();
    if (!root.valid()) {
        error = "cannot open state '" + dir_ + "': " + errno_text();
        return false;
    }
    if (!check_entry(root.get(), dir_, DISK_NAME, Kind::Regular, error) ||
        !check_entry(root.get(), dir_, ROM_NAME, Kind::Regular, error) ||
        !check_entry(root.get(), dir_, FILES_NAME, Kind::Directory, error)) {
        return false;
    }
    if (kind_of(root.get(), DISK_NAME) == Kind::Missing) {
        std::vector<std::uint8_t> image;
        if (!sim_default_disk(image, error) || !write_new_file(root.get(), DISK_NAME, image, error)) {
            return false;
        }
    }
    if (kind_of(root.get(), ROM_NAME) == Kind::Missing &&
        !write_new_file(root.get(), ROM_NAME, sim_default_rom(), error)) {
        return false;
    }
    if (kind_of(root.get(), FILES_NAME) == Kind::Missing) {
        // The tree is built under another name and renamed when complete. If a start is stopped
        // half-way, files is still missing, and the next start goes through the same staging
        // directory again.
        SimFd staging = make_directory(root.get(), FILES_STAGING_NAME, error);
        SimFd volume = staging.valid() ? make_directory(staging.get(), DISK_VOLUME_DIR, error) : SimFd();
        if (!volume.valid() || !fill_files(staging.get(), error) || !fill_files(volume.get(), error)) {
            return false;
        }
        // Closed first: Windows renames no directory that is open.
        volume.reset();
        staging.reset();
        // A failed rename is accepted when files is a directory by now, as when another start made
        // it in the meantime.
        if (!sim_rename_at(root.get(), FILES_STAGING_NAME, FILES_NAME) &&
            kind_of(root.get(), FILES_NAME) != Kind::Directory) {
            error = "cannot make '" + files_path() + "': " + errno_text();
            return false;
        }
    }
    SimFd files = open_directory(root.get(), FILES_NAME);
    if (!files.valid()) {
        error = "cannot open '" + files_path() + "': " + open_failure_text();
        return false;
    }
    remove_put_leftovers(files.get());
    return true;
}

SimFd SimState::open_dir() const
{
    return SimFd(sim_open_path_dir(dir_));
}

// size is both the length read and the unit of the offset, so it must fit the disk: track 3 begins
// at 16,896 with 5632-byte tracks and at 33,792 with 11,264.
void SimState::read_track(int track, std::uint8_t* buffer, std::size_t size) const
{
    read_padded(open_dir(), DISK_NAME, static_cast<std::uint64_t>(track) * size, buffer, size);
}

// Writes in place, without a temporary, so a failure part-way leaves the bytes before it changed.
// The track number is not checked against the disk here; the caller has to do that.
bool SimState::write_track(int track, const std::uint8_t* buffer, std::string& error, std::size_t size) const
{
    SimFd root = open_dir();
    SimFd disk(root.valid() ? sim_open_at(root.get(), DISK_NAME, SimOpen::Update) : -1);
    if (!disk.valid()) {
        error = open_failure_text();
        return false;
    }
    const std::uint64_t offset = static_cast<std::uint64_t>(track) * size;
    std::size_t done = 0;
    while (done < size) {
        long written = sim_write_at(disk.get(), buffer + done, size - done, offset + done);
        if (written <= 0) {
            error = errno_text();
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    // Closed by hand to catch an error reported late. release comes first so that the destructor
    // does not close the descriptor again.
    if (!sim_close(disk.release())) {
        error = errno_text();
        return false;
    }
    return true;
}

// The buffer must hold 524,288 bytes; a shorter ROM file is filled up with zeros.
void SimState::read_rom(std::uint8_t* buffer) const
{
    read_padded(open_dir(), ROM_NAME, 0, buffer, sim::ROM_SIZE);
}

namespace {

// A remote name's entries under files/: the volume (when given) first.
bool remote_entries(const std::string& remoteName, std::vector<std::string>& parts)
{
    RemoteName parsed;
    if (!remote_name_parse(remoteName, parsed)) {
        return false;
    }
    parts = parsed.components;
    // "df0:s/x" gives df0, s, x. Both ":x" and "x" give just x, directly under files/.
    if (!parsed.volume.empty()) {
        parts.insert(parts.begin(), parsed.volume);
    }
    return true;
}

}  // namespace

// An invalid result with an empty reason means that nothing suitable has that name; a filled
// reason says why an entry that was found could not be opened.
SimFd SimState::open_file(const std::string& remoteName, std::string& reason) const
{
    reason.clear();
    std::vector<std::string> parts;
    if (!remote_entries(remoteName, parts)) {
        return SimFd();
    }
    SimFd root = open_dir();
    SimFd at = root.valid() ? open_directory(root.get(), FILES_NAME) : SimFd();
    for (std::size_t i = 0; at.valid() && i < parts.size(); ++i) {
        // Looked up within the directory already open, so renaming a parent during the walk does
        // not send it elsewhere.
        std::string entry = match_entry(at.get(), parts[i]);
        if (entry.empty()) {
            return SimFd();
        }
        Kind kind = kind_of(at.get(), entry);
        if (kind == Kind::Link) {
            reason = LINK_REASON;
            return SimFd();
        }
        if (i + 1 < parts.size()) {
            if (kind != Kind::Directory) {
                return SimFd();
            }
            at = open_directory(at.get(), entry);
            if (!at.valid()) {
                // The loop condition then ends the walk, and the reason set here goes back with
                // the invalid result.
                reason = open_failure_text();
            }
            continue;
        }
        if (kind != Kind::Regular) {
            return SimFd();
        }
        // Non-blocking, so that whatever took its place meanwhile cannot
        // hold the server; checked again once open.
        SimFd file(sim_open_at(at.get(), entry, SimOpen::ReadNoWait));
        std::uint64_t size = 0;
        if (!file.valid()) {
            reason = open_failure_text();
        } else if (!sim_regular_size(file.get(), size)) {
            file.reset();
        }
        return file;
    }
    return SimFd();
}

// Refused means that the name itself is not allowed, Failed that error holds the reason. The two
// outputs are set for Placed alone. Directories made on the way stay, even if the upload is later
// abandoned.
SimState::Placement SimState::place_file(const std::string& remoteName, SimFd& directory, std::string& entry,
                                         std::string& error) const
{
    std::vector<std::string> parts;
    if (!remote_entries(remoteName, parts)) {
        return Placement::Refused;
    }
    SimFd root = open_dir();
    SimFd at = root.valid() ? open_directory(root.get(), FILES_NAME) : SimFd();
    if (!at.valid()) {
        error = "cannot open files/: " + open_failure_text();
        return Placement::Failed;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string found = match_entry(at.get(), parts[i]);
        // An existing entry keeps its spelling: a put to "readme" where "ReadMe" exists replaces
        // that file instead of adding a second one beside it.
        std::string name = found.empty() ? parts[i] : found;
        Kind kind = found.empty() ? Kind::Missing : kind_of(at.get(), found);
        if (kind == Kind::Link) {
            error = i + 1 < parts.size() ? "'" + found + "' is a symbolic link" : "a symbolic link has that name";
            return Placement::Failed;
        }
        if (i + 1 == parts.size()) {
            if (kind == Kind::Directory) {
                error = "a directory has that name";
                return Placement::Failed;
            }
            // Hands over the open directory itself, so the temporary and the final rename use the
            // one that was checked here.
            directory = std::move(at);
            entry = name;
            return Placement::Placed;
        }
        if (kind == Kind::Missing) {
            // For "ram:t/x" with neither directory present, one pass makes ram and the next makes
            // t inside it.
            if (!sim_make_dir_at(at.get(), name)) {
                error = "cannot make directory: " + errno_text();
                return Placement::Failed;
            }
        } else if (kind != Kind::Directory) {
            error = "'" + found + "' is not a directory";
            return Placement::Failed;
        }
        at = open_directory(at.get(), name);
        if (!at.valid()) {
            error = "cannot open directory '" + name + "': " + open_failure_text();
            return Placement::Failed;
        }
    }
    return Placement::Failed;
}
