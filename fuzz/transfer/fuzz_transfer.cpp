// The client's transfers, typed as command lines, against the model AMIGA
// with faults on the line.
//
// Input (taken by FuzzedDataProvider): the line's faults and the PC disk's
// room, then up to MAX_COMMANDS commands with their arguments. After each
// command:
//   - a success line means the bytes moved exactly: the PC file is the
//     AMIGA's file, ROM or tracks, or the AMIGA now holds the PC's;
//   - after a fetch that did not succeed, the PC's files are as they were
//     (an existing target keeps its content, a new one is gone, no
//     temporary is left);
//   - while no wait can have left the AMIGA behind (no silence, no closed
//     line, never two stops in one command), the AMIGA serves only
//     exchanges that the running command asked for.
#include <cstdio>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "harness/amiga_model.h"
#include "harness/harness.h"
#include "shell/startup.h"

namespace {

// Upper bound for one input; the run holds fewer commands when the bytes run out first.
constexpr int MAX_COMMANDS = 5;

// These texts are searched for in the program's screen output, so they must match its wording. If
// a fetch's wording changed, a good fetch would be reported as a clobber; if a send's changed, its
// check would simply stop running.
const char* const FETCH_DONE = "All done.";
const char* const SEND_DONE = "All done.";
const char* const READ_TRACKS_DONE = "Finished reading tracks.";
const char* const SEND_TRACKS_DONE = "Finished sending tracks.";
// After an exchange that ended early the next command first checks that the
// AMIGA answers motor commands in its command loop.
const char* const STEP_CHECK = "out of step";

// take_command casts a number from 0 to 9 to this type, so a kind added here also needs a wider
// range there and a case in planned.
enum class Kind { GETFILE, SENDFILE, GETDISK, SENDDISK, GETROM, MOTORON, MOTOROFF, OK, KO, QUIT };

// One typed line together with what the checks need to judge it: text is what goes to the
// keyboard, local the PC's name, remote the AMIGA's. The tracks default to 0 to 159 for a command
// typed without a range.
struct Command {
    Kind kind;
    std::string local;
    std::string remote;
    int first = 0;
    int last = 159;
    bool tracksGiven = false;
    std::string text;
};

// Repeatable content that differs by seed. The i >> 8 term keeps blocks of 256 bytes from being
// equal: with seed 1, byte 0 is 17 and byte 256 is 18, so data shifted by a block does not pass as
// right.
Bytes pattern(std::size_t size, unsigned seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 8)) & 0xff);
    }
    return bytes;
}

const Bytes& amiga_disk()
{
    static const Bytes disk = pattern(MODEL_TRACK_SIZE * MODEL_TRACKS, 1);
    return disk;
}

const Bytes& amiga_rom()
{
    static const Bytes rom = pattern(MODEL_ROM_SIZE, 2);
    return rom;
}

// The sizes cover no bytes, a few bytes, exactly one track's worth and a length that ends 100
// bytes into a further block. The last name is stored with a capital S, while REMOTE_NAMES asks
// for it in lower case.
const std::vector<std::pair<std::string, Bytes>>& amiga_files()
{
    static const std::vector<std::pair<std::string, Bytes>> files = {
        {"small", pattern(10, 3)},
        {"block", pattern(MODEL_TRACK_SIZE, 4)},
        {"big", pattern(3 * MODEL_TRACK_SIZE + 100, 5)},
        {"empty", {}},
        {"df0:s/Startup", pattern(77, 6)},
    };
    return files;
}

// Entries go straight into the map, so their names must already have the form key_of produces, or
// pc_file would not find them. img.adf ends 1000 bytes into its third track, which exercises the
// padding in track_of.
void fill_pc()
{
    MemoryFiles& pc = memory_files();
    pc.files["t.bin"] = Bytes{'o', 'l', 'd', '\n'};
    pc.files["src.bin"] = pattern(7000, 7);
    pc.files["img.adf"] = pattern(2 * MODEL_TRACK_SIZE + 1000, 8);
    pc.files["empty.adf"] = {};
    pc.dirs.insert("sub");
    pc.files["sub\\a.txt"] = pattern(5, 9);
}

const char* const REMOTE_NAMES[] = {"small", "block", "big", "empty", "missing", "df0:s/startup"};
// Targets mix existing files, new ones, a path in a directory that fill_pc does not create, and
// the name of a directory itself.
const char* const FETCH_TARGETS[] = {"t.bin", "new.bin", "sub\\n.bin", "nodir\\x.bin", "img.adf", "sub"};
const char* const SEND_SOURCES[] = {"src.bin", "t.bin", "empty.adf", "missing.bin", "img.adf"};
const char* const PUT_NAMES[] = {"up", "small", "df0:up"};
const char* const IMAGES[] = {"img.adf", "empty.adf", "t.bin", "missing.adf", "new.adf"};

template <std::size_t N>
std::string pick(FuzzedDataProvider& input, const char* const (&names)[N])
{
    // The range includes both ends, hence N - 1. Once the input is used up the provider returns
    // the lower end, so the first name is picked.
    return names[input.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

Command take_command(FuzzedDataProvider& input)
{
    // The fields and the typed text are built side by side below and must agree, because the
    // checks read the fields and the program reads only the text.
    Command c{static_cast<Kind>(input.ConsumeIntegralInRange(0, 9)), "", "", 0, 159, false, ""};
    // Appends to c.text, so it must be called after the case has set the command's name and file.
    auto tracks = [&] {
        if (input.ConsumeBool()) {
            return;   // no range: every track
        }
        c.tracksGiven = true;
        // Reaches past both ends of the disk and also makes reversed ranges: first 10 with an
        // offset of -1 types "10 9", and first -1 with an offset of 2 types "-1 1".
        c.first = input.ConsumeIntegralInRange(-1, 160);
        c.last = c.first + input.ConsumeIntegralInRange(-1, 2);
        c.text += " " + std::to_string(c.first) + " " + std::to_string(c.last);
    };
    switch (c.kind) {
    case Kind::GETFILE:
        c.remote = pick(input, REMOTE_NAMES);
        // Without a separate target the AMIGA's name is typed for the PC too, so "df0:s/startup"
        // is also tried as a PC path.
        c.local = input.ConsumeBool() ? pick(input, FETCH_TARGETS) : c.remote;
        c.text = "getfile " + c.remote + " " + c.local;
        break;
    case Kind::SENDFILE:
        c.local = pick(input, SEND_SOURCES);
        c.remote = input.ConsumeBool() ? pick(input, PUT_NAMES) : c.local;
        c.text = "sendfile " + c.local + " " + c.remote;
        break;
    case Kind::GETDISK:
        c.local = input.ConsumeBool() ? pick(input, IMAGES) : pick(input, FETCH_TARGETS);
        c.text = "getdisk " + c.local;
        tracks();
        break;
    case Kind::SENDDISK:
        c.local = pick(input, IMAGES);
        c.text = "senddisk " + c.local;
        tracks();
        break;
    case Kind::GETROM:
        c.local = pick(input, FETCH_TARGETS);
        c.text = "getrom " + c.local;
        break;
    case Kind::MOTORON: c.text = "motoron"; break;
    case Kind::MOTOROFF: c.text = "motoroff"; break;
    case Kind::OK: c.text = "ok"; break;
    case Kind::KO: c.text = "ko"; break;
    case Kind::QUIT: c.text = "quit"; break;
    }
    return c;
}

// The checks look files up under the same key form as the in-memory disk, so different spellings
// of a path that share a key meet in one entry.
std::string key_of(const std::string& dosPath)
{
    std::string key;
    memory_key(dosPath.c_str(), key);
    return key;
}

// Null means that there is no such file, which is different from a file of no bytes. The pointer
// refers into the map passed in and lasts only as long as that entry.
const Bytes* pc_file(const std::map<std::string, Bytes>& files, const std::string& dosPath)
{
    auto at = files.find(key_of(dosPath));
    return at == files.end() ? nullptr : &at->second;
}

// Cuts one track out of an image and fills what the image lacks with zeros. For img.adf, track 2
// is its last 1000 bytes followed by zeros, and track 3 is all zeros.
Bytes track_of(const Bytes& image, int track)
{
    Bytes bytes(MODEL_TRACK_SIZE, 0);
    std::size_t start = static_cast<std::size_t>(track) * MODEL_TRACK_SIZE;
    for (std::size_t i = 0; i < MODEL_TRACK_SIZE && start + i < image.size(); ++i) {
        bytes[i] = image[start + i];
    }
    return bytes;
}

// Checks each end against the disk but not their order: "10 9" passes, and the loops over its
// tracks then run zero times.
bool valid_range(const Command& c)
{
    return c.first >= 0 && c.first < MODEL_TRACKS && c.last >= 0 && c.last < MODEL_TRACKS;
}

// Where the run stands while commands go by.
struct Run {
    std::vector<Command> commands;
    std::vector<std::size_t> commandStart;   // index of each command's first key
    // Index of the running command, or -1 until the first key of the first one is read.
    int current = -1;
    std::size_t outputStart = 0;
    // The PC's files as the command found them, the baseline for failed fetches and the source for
    // sends.
    std::map<std::string, Bytes> pcBefore;
    Bytes amigaDiskBefore;
    // Length of the model's served list when the command began; entries from here on belong to it.
    std::size_t servedBefore = 0;
    // Stays set for the rest of the run, since start_command does not clear it: a later command
    // may still meet leftovers of an earlier one.
    bool amigaMayLag = false;   // a wait may have ended with the AMIGA behind
};
// Global because on_key is handed only a key's index.
Run run;

// Reads the running command's text, so run.current must not be -1.
[[noreturn]] void broken(const std::string& category, const std::string& what)
{
    harness_fail("[" + category + "] command '" + run.commands[static_cast<std::size_t>(run.current)].text +
                 "': " + what);
}

// The exchanges command c may make the AMIGA serve.
bool planned(const Command& c, const Served& s, const Bytes* source, bool afterKo, bool stepCheck)
{
    // The check before a command may switch the motor whatever that command is, so this comes
    // ahead of the choice by kind.
    if (stepCheck && s.opcode == OP_MOTOR) {
        return true;
    }
    switch (c.kind) {
    case Kind::GETFILE: return s.opcode == OP_GET_FILE && s.name == c.remote;
    case Kind::SENDFILE: return s.opcode == OP_PUT_FILE && s.name == c.remote && source && s.data == *source;
    case Kind::GETDISK:
        // Only tracks inside the typed range count, and of the motor commands only the one with
        // parameter 0; switching it on would be out of step here.
        return (s.opcode == OP_READ_TRACK && s.parameter >= c.first && s.parameter <= c.last) ||
               (s.opcode == OP_MOTOR && s.parameter == 0);
    case Kind::SENDDISK:
        // The written data is compared with the padded track, so a short image's last track must
        // arrive filled up with zeros. Without a source file no track write is accepted.
        return (s.opcode == OP_WRITE_TRACK && s.parameter >= c.first && s.parameter <= c.last && source &&
                s.data == track_of(*source, s.parameter)) ||
               s.opcode == OP_END_WRITE || (s.opcode == OP_MOTOR && s.parameter == 0);
    case Kind::GETROM: return s.opcode == OP_GET_ROM;
    case Kind::MOTORON: return s.opcode == OP_MOTOR && s.parameter == 1;
    case Kind::MOTOROFF: return s.opcode == OP_MOTOR && s.parameter == 0;
    case Kind::OK: return afterKo && s.opcode == OP_QUIT;   // `ko` then `ok` is 3, 0
    case Kind::KO: return false;
    case Kind::QUIT: return s.opcode == OP_QUIT;
    }
    return false;
}

void check_fetch(const Command& c, const std::string& output, const char* done, const Bytes& expected)
{
    const MemoryFiles& pc = memory_files();
    bool success = output.find(done) != std::string::npos;
    std::map<std::string, Bytes> wanted = run.pcBefore;
    if (success) {
        wanted[key_of(c.local)] = expected;
    }
    if (pc.files == wanted) {
        return;
    }
    if (success) {
        const Bytes* got = pc_file(pc.files, c.local);
        broken("false-success", std::string(done) + " but the PC's " + c.local + " holds " +
                                    (got ? std::to_string(got->size()) + " bytes" : "nothing") + ", not the " +
                                    std::to_string(expected.size()) + " bytes sent (or other files changed)");
    }
    broken("fetch-clobber", "the fetch failed and the PC's files changed");
}

// Judges the running command from its output and from both sides' state. It must run before
// start_command takes new snapshots, or the command would be measured against its own results.
void check_command()
{
    const Command& c = run.commands[static_cast<std::size_t>(run.current)];
    const std::string output = console_state().output.substr(run.outputStart);
    const MemoryFiles& pc = memory_files();
    const AmigaModel& amiga = line_state().model;
    // Taken from the snapshot, because a getdisk may have changed the file by now.
    const Bytes* source = pc_file(run.pcBefore, c.local);

    switch (c.kind) {
    case Kind::GETFILE: {
        const Bytes* file = amiga.find_file(c.remote);
        // A name the AMIGA lacks is expected as no bytes, so a done text with any content in the
        // PC's file is reported.
        check_fetch(c, output, FETCH_DONE, file ? *file : Bytes{});
        break;
    }
    case Kind::GETROM: check_fetch(c, output, FETCH_DONE, amiga.rom); break;
    case Kind::GETDISK: {
        // Tracks are read into an existing image, whose other bytes must stay; a new image starts
        // as a whole disk of zeros.
        Bytes image = source ? *source : Bytes(MODEL_TRACK_SIZE * MODEL_TRACKS, 0);
        if (valid_range(c)) {
            for (int t = c.first; t <= c.last; ++t) {
                std::size_t end = static_cast<std::size_t>(t + 1) * MODEL_TRACK_SIZE;
                // An image that ends before the track grows with zeros. For "getdisk img.adf 5 5"
                // it becomes six tracks long: the old content, a gap of zeros, then track 5.
                if (image.size() < end) {
                    image.resize(end, 0);
                }
                std::copy_n(amiga.disk.begin() + static_cast<long>(t * MODEL_TRACK_SIZE), MODEL_TRACK_SIZE,
                            image.begin() + static_cast<long>(t * MODEL_TRACK_SIZE));
            }
        }
        check_fetch(c, output, READ_TRACKS_DONE, image);
        break;
    }
    case Kind::SENDFILE:
        if (output.find(SEND_DONE) != std::string::npos) {
            const Bytes* stored = amiga.find_file(c.remote);
            if (!source || !stored || *stored != *source) {
                broken("false-success", "All done. but the AMIGA's " + c.remote + " is not the PC's " + c.local);
            }
        }
        break;
    case Kind::SENDDISK:
        if (output.find(SEND_TRACKS_DONE) != std::string::npos) {
            if (!source || !valid_range(c)) {
                broken("false-success", "Finished sending tracks. with no image or no valid range");
            }
            for (int t = c.first; t <= c.last; ++t) {
                // Both sides go through track_of, so a short image is compared with its zero
                // padding included.
                if (track_of(amiga.disk, t) != track_of(*source, t)) {
                    broken("false-success", "Finished sending tracks. but track " + std::to_string(t) +
                                                " on the AMIGA is not the image's");
                }
            }
        }
        break;
    default: break;
    }
    // The three fetching kinds were compared in check_fetch; every other kind must leave the PC's
    // files exactly as they were.
    if (c.kind != Kind::GETFILE && c.kind != Kind::GETROM && c.kind != Kind::GETDISK && pc.files != run.pcBefore) {
        broken("pc-files", "a command that fetches nothing changed the PC's files");
    }

    // Set ahead of the test below, so the command in which the wait ended early is already exempt
    // from it.
    if (console_state().breaksTaken >= 2 || line_state().silenced || line_state().closedOnce) {
        run.amigaMayLag = true;
    }
    if (!run.amigaMayLag) {
        // A lone 3 stays pending on the AMIGA until a byte that is not 0
        // comes: `ko` and a later `ok` are a quit.
        bool afterKo = false;
        // Looks only at commands before the current one, and a single ko among them is enough,
        // however far back.
        for (int i = 0; i < run.current; ++i) {
            afterKo = afterKo || run.commands[static_cast<std::size_t>(i)].kind == Kind::KO;
        }
        bool stepCheck = output.find(STEP_CHECK) != std::string::npos;
        for (std::size_t i = run.servedBefore; i < amiga.served.size(); ++i) {
            const Served& s = amiga.served[i];
            if (!planned(c, s, source, afterKo, stepCheck)) {
                broken("amiga-out-of-step", "the AMIGA served opcode " + std::to_string(s.opcode) + " parameter " +
                                                std::to_string(s.parameter) + " name '" + s.name + "' (" +
                                                std::to_string(s.data.size()) + " bytes)");
            }
        }
    }
}

// Records the baselines for check_command; the command before must have been checked by then.
void start_command(int index)
{
    run.current = index;
    run.outputStart = console_state().output.size();
    run.pcBefore = memory_files().files;
    run.servedBefore = line_state().model.served.size();
    console_state().breaksTyped = 0;   // an Escape nobody waited for was read as a key
    console_state().breaksTaken = 0;
}

// Splits the run into commands by key index. With "ok" and then "quit" typed, the starts are 0 and
// 3: key 3 first checks ok, then starts quit. The test on run.current keeps a repeated index from
// starting the same command twice.
void on_key(std::size_t index)
{
    for (std::size_t i = 0; i < run.commandStart.size(); ++i) {
        if (run.commandStart[i] == index && run.current != static_cast<int>(i)) {
            if (run.current >= 0) {
                check_command();
            }
            start_command(static_cast<int>(i));
        }
    }
}

int16_t programStatus = 0;

// The program as it starts: banner, settings, the command loop.
void program()
{
    programStatus = program_main(0, nullptr);
}

}  // namespace

// The order of the draws below gives the input bytes their meaning, so moving one changes what
// saved inputs do.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    LineFaults faults;
    faults.bytesPerIdle = input.ConsumeIntegralInRange(1, 512);
    // Gives -1 or a number from 0 to most, so 0 remains a value of its own.
    auto maybe = [&input](long most) { return input.ConsumeBool() ? input.ConsumeIntegralInRange(0L, most) : -1L; };
    faults.silentAfterSent = maybe(40000);
    faults.closeAt = maybe(40000);
    faults.stopAt[0] = maybe(40000);
    faults.stopAt[1] = maybe(40000);
    faults.reopenFails = input.ConsumeBool();
    int junk = input.ConsumeIntegralInRange(0, 3);
    long room = maybe(30000);

    // The fuzzer calls this function many times in one process, so nothing may remain from the
    // previous input.
    run = Run{};
    std::string keys;
    int count = input.ConsumeIntegralInRange(1, MAX_COMMANDS);
    for (int i = 0; i < count && input.remaining_bytes() > 0; ++i) {
        run.commands.push_back(take_command(input));
        // Noted before the text is appended, so it is the index of the command's first key. After
        // "getrom t.bin" and its Enter, 13 keys, the next command starts at 13.
        run.commandStart.push_back(keys.size());
        keys += run.commands.back().text + "\r";
    }
    if (run.commands.empty()) {
        return 0;
    }

    harness_start(keys);
    fill_pc();
    memory_files().writeBudget = room;
    line_start(faults, amiga_disk(), amiga_rom(), amiga_files());
    line_state().model.junkBeforeAck = junk;
    console_state().onKey = on_key;

    int status = 0;
    harness_run(program, status);
    harness_show();
    // No later key follows the last command, so it is checked here. If no command's key was read,
    // there is nothing to check.
    if (run.current >= 0) {
        check_command();
    }
    return 0;
}
