// Every exchange as the client speaks it, checked byte by byte, with the
// server's state and log afterwards.
#include <gtest/gtest.h>

#include <filesystem>

#include "sim/protocol.h"
#include "tests/sim/sim_line.h"

namespace {

using namespace simtest;
using sim::ACK;
using sim::TRACK_SIZE;
namespace fs = std::filesystem;

// Cuts one track out of a full image. The track must be 0 to 159: the last one starts at 159 *
// 5632 = 895,488 and ends exactly at the image's 901,120 bytes.
Bytes track_of(const Bytes& image, int track)
{
    auto start = image.begin() + static_cast<long>(track) * static_cast<long>(TRACK_SIZE);
    return Bytes(start, start + static_cast<long>(TRACK_SIZE));
}

TEST(SimExchange, ReadTrackSendsThatTrackOfTheImage)
{
    SimLine line;
    Bytes image = pattern(sim::DISK_SIZE, 3);
    // The image is replaced after the line is set up, so the reads must come from the file as it
    // is now, not from an earlier copy.
    write_file(line.state().disk_path(), image);
    for (int track : {0, 5, 12, 159}) {
        EXPECT_EQ(line.read_track(track), track_of(image, track)) << "track " << track;
    }
    // An empty result means that the server sent nothing beyond what was read. The log is compared
    // after finish, since the SESSION END line is written when the session is over.
    EXPECT_TRUE(line.finish().empty());
    EXPECT_EQ(line.log(), (std::vector<std::string>{"SESSION START", "READ_TRACK 0", "READ_TRACK 5", "READ_TRACK 12",
                                                    "READ_TRACK 159", "SESSION END closed"}));
}

TEST(SimExchange, NonZeroBytesWhileTheServerAwaitsAnAckAreDropped)
{
    SimLine line;
    line.send({sim::OP_READ_TRACK, 1});
    line.expect_ack();
    // The track is taken but not yet acknowledged, so the server is now waiting for a 0.
    line.receive(TRACK_SIZE);
    // Anything but 0 is dropped; the 0 ends the exchange and 2 1 is the next one.
    line.send({0x55, 0x01, 0xff, ACK, sim::OP_MOTOR, 1});
    line.expect_ack();
    EXPECT_TRUE(line.finish().empty());
    // Entry 0 is the session start and entry 1 the track read, so a dropped byte logged as a
    // command would move this line.
    EXPECT_EQ(line.log()[2], "MOTOR 1");
}

TEST(SimExchange, WriteTrackChangesOnlyThatTrack)
{
    SimLine line;
    Bytes before = read_file(line.state().disk_path());
    ASSERT_EQ(before.size(), sim::DISK_SIZE);
    Bytes written = pattern(TRACK_SIZE, 9);
    written[0] = 0;   // a 0 inside a block is data
    line.write_track(12, written);
    // Reading back in the same session shows that a write takes effect before the session ends.
    EXPECT_EQ(line.read_track(12), written);
    EXPECT_TRUE(line.finish().empty());

    Bytes after = read_file(line.state().disk_path());
    Bytes expected = before;
    std::copy(written.begin(), written.end(), expected.begin() + 12 * static_cast<long>(TRACK_SIZE));
    EXPECT_TRUE(after == expected) << "only bytes 67,584 to 73,215 change";
    EXPECT_EQ(line.log()[1], "WRITE_TRACK 12");
}

TEST(SimExchange, TracksAbove159AreAnsweredButTouchNothing)
{
    SimLine line;
    Bytes before = read_file(line.state().disk_path());
    // A track that does not exist still goes through the full exchange, with 5632 zeros on a read
    // and the data taken and acknowledged on a write. Anything shorter would leave client and
    // server out of step.
    EXPECT_EQ(line.read_track(200), Bytes(TRACK_SIZE, 0));
    line.write_track(170, pattern(TRACK_SIZE, 1));
    EXPECT_TRUE(line.finish().empty());
    EXPECT_TRUE(read_file(line.state().disk_path()) == before);
    EXPECT_EQ(line.log()[1], "READ_TRACK 200 out of range");
    EXPECT_EQ(line.log()[2], "WRITE_TRACK 170 out of range");
}

TEST(SimExchange, ShortExchangesAnswerOneAck)
{
    struct Case {
        Bytes request;
        std::string logLine;
    };
    const Case cases[] = {
        {{sim::OP_MOTOR, 1}, "MOTOR 1"},
        {{sim::OP_MOTOR, 0}, "MOTOR 0"},
        {{sim::OP_END_WRITE, 80}, "END_WRITE 80"},
        {{sim::OP_END_WRITE, 0}, "END_WRITE 0"},
    };
    // One session serves the whole table, so a surplus or absent answer would upset the next case
    // as well.
    SimLine line;
    std::vector<std::string> expected{"SESSION START"};
    for (const Case& c : cases) {
        line.send(c.request);
        line.expect_ack();
        // The line is in the log once the client has its ACK.
        EXPECT_EQ(line.log().back(), c.logLine);
        expected.push_back(c.logLine);
    }
    EXPECT_TRUE(line.finish().empty());
    expected.push_back("SESSION END closed");
    EXPECT_EQ(line.log(), expected);
}

TEST(SimExchange, QuitAnswersAckAndEndsTheSession)
{
    SimLine line;
    line.send({sim::OP_QUIT, 0});
    line.expect_ack();
    // The server ends this session by itself after the ACK, and so the log says quit and not
    // closed.
    EXPECT_TRUE(line.finish().empty());
    EXPECT_EQ(line.end(), SessionEnd::Quit);
    EXPECT_EQ(line.log(), (std::vector<std::string>{"SESSION START", "QUIT", "SESSION END quit"}));
}

TEST(SimExchange, GetRomSends128PartsEachAfterTheClientsAck)
{
    SimLine line;
    Bytes rom = pattern(sim::ROM_SIZE, 5);
    // These 4096 bytes are the second part. A zero is also the ACK value, so this shows that ROM
    // data is not mistaken for one.
    std::fill(rom.begin() + 4096, rom.begin() + 8192, 0);   // a part of zeros is sent in full
    write_file(line.state().rom_path(), rom);
    line.send({sim::OP_GET_ROM, 0});
    line.expect_ack();
    Bytes received;
    for (int part = 0; part < sim::ROM_PART_COUNT; ++part) {
        Bytes data = line.receive(sim::ROM_PART_SIZE);
        received.insert(received.end(), data.begin(), data.end());
        // The server holds back the next part until the 0 arrives; the 7 before it must not
        // release anything.
        line.send({0x07, ACK});   // junk before the ACK is dropped
    }
    EXPECT_TRUE(received == rom);
    EXPECT_TRUE(line.finish().empty());
    EXPECT_EQ(line.log()[1], "GET_ROM");
}

TEST(SimExchange, GetFileSendsSizeThenBlocksAndFinalPart)
{
    struct Case {
        std::size_t size;
        Bytes sizeBytes;
    };
    // The size goes out as four bytes, highest first: 2 * 5632 + 736 is 12,000, or 0x2ee0. The
    // cases cover an empty file, exactly one block, and two blocks with a rest.
    const Case cases[] = {
        {0, {0, 0, 0, 0}},
        {5632, {0x00, 0x00, 0x16, 0x00}},
        {2 * 5632 + 736, {0x00, 0x00, 0x2e, 0xe0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        SimLine line;
        Bytes data = pattern(c.size, 11);
        write_file(line.files("t/data"), data);
        std::string name = "t/data";
        line.send({sim::OP_GET_FILE, std::uint8_t(name.size())});
        line.expect_ack();
        line.send(Bytes(name.begin(), name.end()));
        // ACK, then the four size bytes straight after it.
        EXPECT_EQ(line.receive(5), concat({{ACK}, c.sizeBytes}));
        // The size is acknowledged even when it is 0 and no data follows.
        line.send({ACK});
        Bytes received;
        while (received.size() < c.size) {
            // The last part is sent at its own length, without padding: 12,000 bytes come as 5632,
            // 5632 and 736. A file of exactly 5632 bytes has no empty part after it.
            std::size_t part = std::min(TRACK_SIZE, c.size - received.size());
            Bytes block = line.receive(part);
            received.insert(received.end(), block.begin(), block.end());
            line.send({ACK});
        }
        EXPECT_TRUE(received == data);
        EXPECT_TRUE(line.finish().empty()) << "nothing after the last part";
        EXPECT_EQ(line.log()[1], "GET_FILE \"t/data\" " + std::to_string(c.size) + " bytes");
    }
}

TEST(SimExchange, GetFileFindsNamesWithoutRegardToCaseAndByVolume)
{
    SimLine line;
    write_file(line.files("ram/Notes/ToDo"), pattern(40, 2));
    // A fresh state holds the disk's files at the top of files/ and under df0/.
    Bytes startup = read_file(line.files("s/startup-sequence"));
    ASSERT_FALSE(startup.empty());
    EXPECT_EQ(line.get_file("s/startup-sequence"), startup);
    EXPECT_EQ(line.get_file("df0:s/startup-sequence"), startup);
    // The name differs from the stored ReadMe in case alone.
    EXPECT_EQ(line.get_file("readme"), read_file(line.files("ReadMe")));
    EXPECT_EQ(line.get_file("ram:notes/todo"), pattern(40, 2));
    // A colon with no volume before it means the top of files/.
    EXPECT_EQ(line.get_file(":s/startup-sequence"), startup);
    EXPECT_TRUE(line.finish().empty());
    // The log gives the name as the client asked for it, not as it is spelled on the host.
    EXPECT_EQ(line.log()[4], "GET_FILE \"ram:notes/todo\" 40 bytes");
}

TEST(SimExchange, GetFileAnswersSizeZeroForMissingAndRefusedNames)
{
    SimLine line;
    // Something to reach for outside files/.
    write_file(line.state().dir() + "/secret", pattern(10, 1));
    write_file(line.files("ram/x"), pattern(10, 1));
    // Besides names that climb out, the list has empty and dot parts, a second colon, a volume
    // called .., a directory and a bare volume. ../files/ReadMe is refused although it would lead
    // back inside.
    const std::string names[] = {
        "nothere", "../secret", "s/../../secret", "/secret", "s//startup-sequence", "s/", "./ReadMe",
        "ram:../../secret", "../files/ReadMe", "ram:x:y", "..:secret", "s", "ram:",
    };
    std::vector<std::string> expected{"SESSION START"};
    for (const std::string& name : names) {
        // The client gets size 0 here just as it would for an empty file; the log is what tells
        // the two apart.
        EXPECT_TRUE(line.get_file(name).empty()) << name;
        expected.push_back("GET_FILE " + sim_quote_name(name) + " not found");
    }
    EXPECT_TRUE(line.finish().empty());
    expected.push_back("SESSION END closed");
    EXPECT_EQ(line.log(), expected);
}

TEST(SimExchange, PutFileTakesHeaderThenBlocksAckingEach)
{
    // Size 0 has no data blocks, so the header's ACK is the last one. 5633 is one full block and a
    // single byte, the shortest second block there can be.
    for (std::size_t size : {std::size_t(0), std::size_t(5633)}) {
        SCOPED_TRACE(size);
        SimLine line;
        Bytes data = pattern(size, 4);
        std::string name = "s/new";
        line.send({sim::OP_PUT_FILE, std::uint8_t(name.size())});
        line.expect_ack();
        // The size comes before the name, and the name's length was already given in the request,
        // so the server knows where the header ends.
        line.send(concat({size_bytes(std::uint32_t(size)), Bytes(name.begin(), name.end())}));
        line.expect_ack();
        if (size > 0) {
            line.send(Bytes(data.begin(), data.begin() + TRACK_SIZE));
            line.expect_ack();
            line.send(Bytes(data.begin() + TRACK_SIZE, data.end()));
            line.expect_ack();
        }
        // The file is in place once the client has its last ACK.
        EXPECT_TRUE(read_file(line.files("s/new")) == data);
        // Checked apart from the contents, because for size 0 equal contents alone would not show
        // that a file was made.
        EXPECT_TRUE(fs::exists(line.files("s/new")));
        EXPECT_TRUE(line.finish().empty());
        EXPECT_EQ(line.log()[1], "PUT_FILE \"s/new\" " + std::to_string(size) + " bytes");
    }
}

TEST(SimExchange, PutFileMakesVolumeDirectoriesAndReplacesByCase)
{
    SimLine line;
    // Neither ram nor t is there beforehand, so the put has to make both directories.
    line.put_file("ram:t/notes", pattern(100, 1));
    // The put finds the existing file without regard to case and keeps its spelling on the host,
    // so no second file called readme may appear beside it.
    line.put_file("readme", pattern(7, 2));
    EXPECT_EQ(read_file(line.files("ram/t/notes")), pattern(100, 1));
    EXPECT_EQ(read_file(line.files("ReadMe")), pattern(7, 2)) << "the existing ReadMe is replaced";
    EXPECT_FALSE(fs::exists(line.files("readme")));
    EXPECT_EQ(line.get_file("RAM:T/Notes"), pattern(100, 1));
    EXPECT_TRUE(line.finish().empty());
}

TEST(SimExchange, PutFileWithARefusedNameTakesTheDataAndStoresNothing)
{
    SimLine line;
    Bytes before = read_file(line.files("ReadMe"));
    // The last one has the shape of the server's own temporaries, which a
    // restart would remove.
    for (const std::string name : {"../evil", "ram:../../evil", "s//x", "s", "s/.Tovrel-Put-abc123"}) {
        // 6000 bytes take two blocks. The server has to read and acknowledge both although it
        // stores nothing, or the rest of the data would be taken for commands.
        line.put_file(name, pattern(6000, 3));
    }
    // The session is still in step.
    line.send({sim::OP_MOTOR, 0});
    line.expect_ack();
    EXPECT_TRUE(line.finish().empty());
    EXPECT_FALSE(fs::exists(line.state().dir() + "/evil"));
    EXPECT_FALSE(fs::exists(line.state().dir() + "/../evil"));
    EXPECT_EQ(read_file(line.files("ReadMe")), before);
    auto log = line.log();
    EXPECT_EQ(log[1], "PUT_FILE \"../evil\" 6000 bytes refused");
    EXPECT_EQ(log[4], "PUT_FILE \"s\" 6000 bytes not stored: a directory has that name");
    EXPECT_EQ(log[5], "PUT_FILE \"s/.Tovrel-Put-abc123\" 6000 bytes refused");
    EXPECT_EQ(log[6], "MOTOR 0");
}

TEST(SimExchange, ABrokenPutLeavesTheOldFile)
{
    SimLine line;
    Bytes before = read_file(line.files("s/startup-sequence"));
    std::string name = "s/startup-sequence";
    line.send({sim::OP_PUT_FILE, std::uint8_t(name.size())});
    line.expect_ack();
    // The header promises 9000 bytes. One full block leaves 3368 to come, and just 100 of those
    // are sent before the line closes.
    line.send(concat({size_bytes(9000), Bytes(name.begin(), name.end())}));
    line.expect_ack();
    line.send(pattern(TRACK_SIZE, 1));
    line.expect_ack();
    line.send(pattern(100, 1));   // then the line goes
    EXPECT_TRUE(line.finish().empty());
    // The old contents are still in place although a full block had been acknowledged, so the file
    // is not replaced before the data is complete.
    EXPECT_EQ(read_file(line.files("s/startup-sequence")), before);
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(line.files("s"))) {
        (void)entry;
        ++entries;
    }
    // A fresh s directory holds two files, so a third entry would be the unfinished put.
    EXPECT_EQ(entries, 2u) << "no temporary file is left";
}

TEST(SimExchange, OpeningAStateRemovesOnlyWhatAKilledPutLeftBehind)
{
    TempDir dir;
    TempDir outside;
    SimState state;
    std::string error;
    ASSERT_TRUE(state.open(dir.path(), error)) << error;
    const std::string files = state.files_path();
    // A leftover is the prefix followed by exactly six letters or digits, and it is looked for at
    // the top of files/ and in the directories below.
    const std::vector<std::string> leftovers = {files + "/.tovrel-put-Ab12cZ", files + "/df0/s/.tovrel-put-000000"};
    const std::vector<std::string> others = {
        files + "/.tovrel-put-abc",          // too short
        files + "/.tovrel-put-abcdefg",      // too long
        files + "/.tovrel-put-ab_12c",       // not what mkstemp makes
        files + "/s/x.tovrel-put-abcdef",    // another prefix
        files + "/tovrel-put-abcdef",
        dir.path() + "/.tovrel-put-abcdef",  // outside files/
        files + "/.tovrel-put-dir123/keep",  // inside a directory of that shape
        outside.path() + "/.tovrel-put-abcdef",
    };
    for (const std::string& path : leftovers) {
        write_file(path, {1});
    }
    for (const std::string& path : others) {
        // The others hold a 2, so reading them back shows that they were neither removed nor
        // rewritten.
        write_file(path, {2});
    }
    // Links are neither removed nor followed.
    fs::create_symlink(outside.path(), files + "/away");
    fs::create_symlink(outside.path() + "/.tovrel-put-abcdef", files + "/.tovrel-put-link12");

    SimState again;
    // The cleaning is done on opening, so a second state is opened on the same directory.
    ASSERT_TRUE(again.open(dir.path(), error)) << error;
    for (const std::string& path : leftovers) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    for (const std::string& path : others) {
        EXPECT_EQ(read_file(path), Bytes{2}) << path;
    }
    EXPECT_TRUE(fs::is_symlink(files + "/.tovrel-put-link12"));
    // The normal files in both copies must survive the cleaning too.
    EXPECT_EQ(read_file(files + "/df0/s/startup-sequence"), read_file(files + "/s/startup-sequence"));
}

// Links planted in files/ are never followed, wherever they point: a get
// through one finds nothing, a put through one stores nothing, and nothing
// outside the state is read or written.
TEST(SimExchange, SymbolicLinksInFilesAreNeverFollowed)
{
    TempDir outside;
    write_file(outside.path() + "/secret", {9, 9, 9});
    SimLine line;
    fs::create_symlink(outside.path() + "/secret", line.files("secret"));
    fs::create_symlink(outside.path(), line.files("away"));
    // Here the volume directory itself is the link, so ram: names are stopped at their first step.
    fs::create_symlink(outside.path(), line.files("ram"));
    // The target does not exist, so a put that followed this link would create a file outside.
    fs::create_symlink(outside.path() + "/new", line.files("dangling"));
    fs::create_symlink(line.files("s/startup-sequence"), line.files("inside"));   // refused too
    // This link stays within files/, and is below the top, so names are checked part by part and
    // not by where they end up.
    fs::create_symlink(line.files("s"), line.files("df0/t"));

    for (const char* name : {"secret", "SECRET", "away/secret", "ram:secret", "inside", "df0:t/startup-sequence", "dangling"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(line.get_file(name).empty());
    }
    // Ten bytes more than a block, so that each refused put has a second block to take in before
    // the next exchange.
    const Bytes data = pattern(sim::TRACK_SIZE + 10, 4);
    for (const char* name : {"secret", "Away/secret", "away/new", "ram:new", "ram:sub/new", "dangling", "inside",
                             "df0:t/new"}) {
        SCOPED_TRACE(name);
        line.put_file(name, data);
    }
    EXPECT_TRUE(line.finish().empty());

    std::vector<std::string> there;
    for (const auto& entry : fs::recursive_directory_iterator(outside.path())) {
        there.push_back(entry.path().filename().string());
    }
    // Listing the whole directory catches a new file of any name, also in a directory the puts
    // might have made.
    EXPECT_EQ(there, std::vector<std::string>{"secret"}) << "nothing is made outside";
    EXPECT_EQ(read_file(outside.path() + "/secret"), (Bytes{9, 9, 9}));
    EXPECT_TRUE(fs::is_symlink(line.files("secret")) && fs::is_symlink(line.files("inside")));
    EXPECT_EQ(read_file(line.files("s/startup-sequence")), read_file(line.files("df0/s/startup-sequence")));
    EXPECT_FALSE(fs::exists(line.files("s/new")));

    std::vector<std::string> log = line.log();
    // A link as the last part of a name is reported as having that name, while one on the way is
    // named itself. For Away/secret the message says 'away', the spelling found on the host.
    const std::vector<std::string> expected = {
        "SESSION START",
        "GET_FILE \"secret\" not found: a symbolic link",
        "GET_FILE \"SECRET\" not found: a symbolic link",
        "GET_FILE \"away/secret\" not found: a symbolic link",
        "GET_FILE \"ram:secret\" not found: a symbolic link",
        "GET_FILE \"inside\" not found: a symbolic link",
        "GET_FILE \"df0:t/startup-sequence\" not found: a symbolic link",
        "GET_FILE \"dangling\" not found: a symbolic link",
        "PUT_FILE \"secret\" 5642 bytes not stored: a symbolic link has that name",
        "PUT_FILE \"Away/secret\" 5642 bytes not stored: 'away' is a symbolic link",
        "PUT_FILE \"away/new\" 5642 bytes not stored: 'away' is a symbolic link",
        "PUT_FILE \"ram:new\" 5642 bytes not stored: 'ram' is a symbolic link",
        "PUT_FILE \"ram:sub/new\" 5642 bytes not stored: 'ram' is a symbolic link",
        "PUT_FILE \"dangling\" 5642 bytes not stored: a symbolic link has that name",
        "PUT_FILE \"inside\" 5642 bytes not stored: a symbolic link has that name",
        "PUT_FILE \"df0:t/new\" 5642 bytes not stored: 't' is a symbolic link",
        "SESSION END closed",
    };
    EXPECT_EQ(log, expected);
}

// A disk, ROM or files/ that is a link is refused when the state is opened,
// with a message, and what it points at is left as it was.
TEST(SimExchange, AStateWhoseEntriesAreLinksIsRefused)
{
    for (const char* name : {"df0.adf", "kick.rom", "files"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        TempDir outside;
        std::string target = outside.path() + "/target";
        // The target has the right kind for its name, a directory for files and a plain file
        // otherwise, so that being a link is the only ground for refusal.
        if (std::string(name) == "files") {
            fs::create_directory(target);
        } else {
            write_file(target, {7});
        }
        fs::create_symlink(target, dir.path() + "/" + name);
        SimState state;
        std::string error;
        EXPECT_FALSE(state.open(dir.path(), error));
        EXPECT_NE(error.find("is a symbolic link"), std::string::npos) << error;
        if (std::string(name) == "files") {
            // Had the link been followed, the default files would have been written into this
            // directory.
            EXPECT_TRUE(fs::is_empty(target));
        } else {
            EXPECT_EQ(read_file(target), Bytes{7});
        }
    }
}

TEST(SimExchange, StrayBytesBetweenExchangesKeepTheServerInStep)
{
    SimLine line;
    line.send({ACK});                                // ok
    // The server needs the byte after a 3 to decide. A 0 would make it quit, but here a 2 follows,
    // so the 3 is logged as stray and the 2 begins the next exchange, 2 0.
    line.send({sim::OP_QUIT, sim::OP_MOTOR, 0});     // ko, then motoroff
    line.expect_ack();
    line.send({0x42});                               // unknown, alone
    // The same choice with two threes: the first is stray because no 0 follows it, and the second
    // with its 0 is the quit.
    line.send({sim::OP_QUIT, sim::OP_QUIT, 0});      // ko, then quit
    line.expect_ack();
    EXPECT_TRUE(line.finish().empty());
    EXPECT_EQ(line.end(), SessionEnd::Quit);
    EXPECT_EQ(line.log(), (std::vector<std::string>{"SESSION START", "STRAY 0x00", "STRAY 0x03", "MOTOR 0",
                                                    "UNKNOWN 0x42", "STRAY 0x03", "QUIT", "SESSION END quit"}));
}

TEST(SimExchange, GarbageEndsWithTheStreamAndStaysInsideTheState)
{
    // Exchanges of every kind with names made of risky pieces, small sizes and
    // random bytes between them, sent without waiting for answers: the server
    // must end with the stream and write nowhere but df0.adf and files/.
    TempDir around;
    std::string outside = around.path() + "/outside";
    fs::create_directory(outside);
    // The seed is fixed, so each run sends the same traffic and a failure can be repeated.
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t range) {
        // The product wraps at 32 bits. The low bits of such a generator repeat after few steps,
        // so the lowest eight are dropped before the result is brought into 0 to range - 1; range
        // must not be 0.
        seed = seed * 1103515245 + 12345;
        return (seed >> 8) % range;
    };
    const std::string pieces[] = {"a", "B", "..", ".", "/", ":", "ram:", "df0:", "s/", "../", "x/y", "", "~", "\\"};
    std::size_t puts = 0;
    std::size_t refused = 0;
    for (int round = 0; round < 20; ++round) {
        SimLine line;
        Bytes traffic;
        for (int step = 0; step < 40; ++step) {
            std::string name;
            // One to four pieces are joined, which gives names such as ../ram: or s/a, and an
            // empty name when the empty piece is drawn alone.
            for (std::uint32_t i = 0, count = 1 + next(4); i < count; ++i) {
                name += pieces[next(std::size(pieces))];
            }
            name = name.substr(0, 79);
            Bytes nameBytes(name.begin(), name.end());
            switch (next(5)) {
            case 0: {
                // Sizes stay below 700, so the data fits in a single block and follows the header
                // directly.
                std::uint32_t size = next(700);
                traffic = concat({traffic, {sim::OP_PUT_FILE, std::uint8_t(name.size())}, size_bytes(size), nameBytes,
                                  pattern(size, std::uint8_t(step))});
                break;
            }
            case 1:
                traffic = concat({traffic, {sim::OP_GET_FILE, std::uint8_t(name.size())}, nameBytes});
                break;
            case 2:
                // The first byte is 1 to 8 and the second is random. When the pair asks for a name
                // or data, the server takes the bytes of the following steps for it, and the
                // exchanges get out of line, as is wanted here.
                traffic = concat({traffic, {std::uint8_t(1 + next(8)), std::uint8_t(next(256))}});
                break;
            // Draws 3 and 4 both end here, so about two steps in five add up to three random
            // bytes, or none.
            default:
                for (std::uint32_t i = 0, count = next(4); i < count; ++i) {
                    traffic.push_back(std::uint8_t(next(256)));
                }
            }
            // Up to two zeros follow a step. They may answer a server that waits for an ACK, or
            // reach it between exchanges as stray bytes.
            traffic.insert(traffic.end(), next(3), ACK);
        }
        line.send(traffic);
        // The answers are not compared, since they depend on how the server divides the traffic.
        // What counts is that the session ends and what it leaves on the disk.
        line.finish();
        for (const auto& entry : fs::recursive_directory_iterator(line.state().dir())) {
            std::string relative = fs::relative(entry.path(), line.state().dir()).string();
            // rfind with position 0 matches at the start alone, so this accepts files itself and
            // what lies below it.
            EXPECT_TRUE(relative == "df0.adf" || relative == "kick.rom" || relative.rfind("files", 0) == 0)
                << relative;
        }
        // Random track writes may change the contents, but they must never make the image longer
        // or shorter.
        EXPECT_EQ(fs::file_size(line.state().disk_path()), sim::DISK_SIZE);
        for (const std::string& entry : line.log()) {
            // The comparison adds 1 when it is true. Puts that are refused count here as well,
            // which is why the total must be greater than the refused ones.
            puts += entry.rfind("PUT_FILE", 0) == 0;
            refused += entry.find(" refused") != std::string::npos;
        }
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_GT(refused, 0u) << "the traffic holds names that must be refused";
    EXPECT_GT(puts, refused) << "and names that are stored";
}

TEST(SimExchange, LogQuotesNamesSafely)
{
    EXPECT_EQ(sim_quote_name("df0:s/x"), "\"df0:s/x\"");
    // Quotes and backslashes get a backslash, and the line feed and byte 255 become \x0a and \xff,
    // so a name can neither close its quotes early nor start a new line in the log.
    EXPECT_EQ(sim_quote_name("a\"b\\c\n\xff"), "\"a\\\"b\\\\c\\x0a\\xff\"");
}

}  // namespace
