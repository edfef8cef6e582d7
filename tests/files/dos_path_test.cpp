// DOS paths mapped onto the host tree, and the case-insensitive lookup as
// open, cd, del and md see it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/host/files/dos_path.h"
#include "tests/files/host_tree.h"

namespace {

// The tree every case starts from.
class PathTree : public HostTree {
protected:
    void SetUp() override
    {
        HostTree::SetUp();
        make_file("WB13.adf", "image");
        make_dir("Sub");
        make_file("Sub/FILE.TXT", "inner");
        make_dir("Games");
        make_dir("Data");
        // Data and DATA differ only in case, as do the three dup names below, so the tree needs a
        // host file system that tells case apart.
        make_file("DATA", "file beside the directory");
        make_file("DUP.TXT", "upper");
        make_file("Dup.txt", "mixed");
        make_file("dup.txt", "lower");
        // A name with a real star in it: deleting "*.txt" must remove this one file and leave
        // a.txt and the dup files, as del expands no wildcards here.
        make_file("*.TXT", "star");
        make_file("a.txt", "a");
        make_file("Odd.", "dot");
        make_file("Odd", "no dot");
    }
};

// Paths ending in '/' name directories; "/" alone is the host's root; any
// other expected path is relative to the tree.
struct MappingCase {
    const char* cwd;
    const char* dosPath;
    // A preference between names that differ only in case, not a filter: "data\" asked for as FILE
    // still gives the directory Data/.
    PathKind want;
    // False when the path leads nowhere, for example through a missing directory. If only the last
    // component is missing, ok stays true and found is false, which leaves a host path for
    // creating it.
    bool ok;
    bool found;
    const char* host;
};

// For "dUP.txt" three files fit without regard to case and none is spelt that way, so byte order
// decides: DUP.TXT wins, since 'D' is below 'd' and 'U' (0x55) below 'u' (0x75). Each component is
// looked up before ".." is applied, so "wb13.adf\..\a.txt" is refused because WB13.adf is no
// directory, although a.txt exists.
const MappingCase MAPPING_CASES[] = {
    {"", "wb13.adf", PathKind::FILE, true, true, "WB13.adf"},
    {"", "sub/file.txt", PathKind::FILE, true, true, "Sub/FILE.TXT"},
    {"", "SUB\\File.Txt", PathKind::FILE, true, true, "Sub/FILE.TXT"},
    {"", "sub\\\\file.txt", PathKind::FILE, true, true, "Sub/FILE.TXT"},
    {"", ".\\sub\\..\\wb13.adf", PathKind::FILE, true, true, "WB13.adf"},
    {"", "c:sub\\file.txt", PathKind::FILE, true, true, "Sub/FILE.TXT"},
    {"", "C:", PathKind::DIRECTORY, true, true, ""},
    {"Sub", "..\\wb13.adf", PathKind::FILE, true, true, "WB13.adf"},
    {"Sub", "..", PathKind::DIRECTORY, true, true, ""},
    {"Sub", "@\\games\\", PathKind::DIRECTORY, true, true, "Games/"},
    {"", "@/SUB/file.txt", PathKind::FILE, true, true, "Sub/FILE.TXT"},
    {"", "c:\\", PathKind::DIRECTORY, true, true, "/"},
    {"", "/", PathKind::DIRECTORY, true, true, "/"},
    // A missing last component keeps the name as given.
    {"", "new.txt", PathKind::FILE, true, false, "new.txt"},
    {"", "sub\\New.Txt", PathKind::FILE, true, false, "Sub/New.Txt"},
    // The wanted kind first, then the exact spelling, then byte order.
    {"", "data", PathKind::FILE, true, true, "DATA"},
    {"", "data", PathKind::DIRECTORY, true, true, "Data"},
    {"", "data\\", PathKind::FILE, true, true, "Data/"},
    {"", "dup.txt", PathKind::FILE, true, true, "dup.txt"},
    {"", "Dup.txt", PathKind::FILE, true, true, "Dup.txt"},
    {"", "dUP.txt", PathKind::FILE, true, true, "DUP.TXT"},
    // An empty extension, unless a host name really ends in the dot.
    {"", "games.", PathKind::DIRECTORY, true, true, "Games"},
    {"", "sub.\\file.txt.", PathKind::FILE, true, true, "Sub/FILE.TXT"},
    {"", "odd.", PathKind::FILE, true, true, "Odd."},
    {"", "new.", PathKind::FILE, true, false, "new"},
    {"", "Odd..", PathKind::FILE, false, false, nullptr},
    {"", "a...", PathKind::FILE, false, false, nullptr},
    {"", "sub..\\file.txt", PathKind::FILE, false, false, nullptr},
    // Dots alone: "." and ".." only; "..." is not the parent.
    {"Sub", ".", PathKind::DIRECTORY, true, true, "Sub"},
    {"Sub", "...", PathKind::DIRECTORY, false, false, nullptr},
    {"Sub", "....", PathKind::DIRECTORY, false, false, nullptr},
    {"Sub", "...\\wb13.adf", PathKind::FILE, false, false, nullptr},
    {"", "sub\\...", PathKind::FILE, false, false, nullptr},
    // Refused: no such directory on the way, a file on the way, other
    // drives, nothing at all, above the root.
    {"", "nodir\\new.txt", PathKind::FILE, false, false, nullptr},
    {"", "wb13.adf\\x", PathKind::FILE, false, false, nullptr},
    {"", "wb13.adf\\..\\a.txt", PathKind::FILE, false, false, nullptr},
    {"", "a:\\x", PathKind::FILE, false, false, nullptr},
    {"", "d:x", PathKind::FILE, false, false, nullptr},
    {"", "", PathKind::FILE, false, false, nullptr},
    {"", "c:\\..", PathKind::DIRECTORY, false, false, nullptr},
};

class PathMapping : public PathTree, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(PathMapping, MapsOntoHost)
{
    const MappingCase& c = GetParam();
    SCOPED_TRACE(std::string("path \"") + c.dosPath + "\" from \"" + c.cwd + "\"");
    if (c.cwd[0] != '\0') {
        ASSERT_EQ(chdir(host(c.cwd).c_str()), 0);
    }
    PathLookup result;
    ASSERT_EQ(dos_path_lookup(dos(c.dosPath).c_str(), c.want, result), c.ok);
    // A refused path has no host path to compare, and c.host is null in those rows, so the lines
    // below must not be reached.
    if (!c.ok) {
        return;
    }
    // Only the host's root is written with a leading slash and taken as it is; the other rows, the
    // empty one included, are placed below the tree.
    std::string expected = c.host[0] == '/' ? std::string(c.host) : host(c.host);
    EXPECT_EQ(result.hostPath, expected);
    EXPECT_EQ(result.found, c.found);
}

INSTANTIATE_TEST_SUITE_P(Table, PathMapping, ::testing::ValuesIn(MAPPING_CASES));

enum class Op { READ, UPDATE, CREATE, CD, DEL, MD };

// The test compares this by address, not by text, so rows must use the constant itself; a literal
// "<dir>" could be taken for expected file content.
const char* const IS_DIR = "<dir>";

// After the operation: `host` holds `after` (its content, IS_DIR, or
// nullptr for absent), and the tree differs from before by `created` and
// `removed` only. For cd, `host` is the expected current directory.
struct LookupCase {
    Op op;
    const char* path;
    bool ok;
    // On refused rows this can name what a wrong result would leave behind: for "x.." it is "x.",
    // the directory that dropping one dot would make.
    const char* host;
    const char* after;
    // Spelt as listing() gives it, with a '/' after a directory, as in newdir/.
    const char* created;
    const char* removed;
};

const char* const WRITTEN = "written";

const LookupCase LOOKUP_CASES[] = {
    {Op::READ, "wb13.adf", true, "WB13.adf", "image", nullptr, nullptr},
    {Op::READ, "sub\\file.txt", true, "Sub/FILE.TXT", "inner", nullptr, nullptr},
    {Op::READ, "missing.txt", false, "missing.txt", nullptr, nullptr, nullptr},
    {Op::UPDATE, "wb13.adf", true, "WB13.adf", "Xmage", nullptr, nullptr},
    {Op::UPDATE, "missing.txt", false, "missing.txt", nullptr, nullptr, nullptr},
    // An existing file in another case is emptied, not doubled.
    {Op::CREATE, "wb13.adf", true, "WB13.adf", WRITTEN, nullptr, nullptr},
    {Op::CREATE, "new.txt", true, "new.txt", WRITTEN, "new.txt", nullptr},
    {Op::CREATE, "sub\\new.txt", true, "Sub/new.txt", WRITTEN, "Sub/new.txt", nullptr},
    {Op::CREATE, "nodir\\new.txt", false, "nodir", nullptr, nullptr, nullptr},
    {Op::CD, "games", true, "Games", IS_DIR, nullptr, nullptr},
    {Op::CD, "sub\\..\\GAMES\\", true, "Games", IS_DIR, nullptr, nullptr},
    {Op::CD, "nowhere", false, "", IS_DIR, nullptr, nullptr},
    {Op::CD, "wb13.adf", false, "", IS_DIR, nullptr, nullptr},
    {Op::CD, "", false, "", IS_DIR, nullptr, nullptr},
    {Op::CD, "...", false, "", IS_DIR, nullptr, nullptr},
    {Op::CD, "sub\\...", false, "", IS_DIR, nullptr, nullptr},
    {Op::DEL, "sub\\file.txt", true, "Sub/FILE.TXT", nullptr, nullptr, "Sub/FILE.TXT"},
    {Op::DEL, "wb13.adf", true, "WB13.adf", nullptr, nullptr, "WB13.adf"},
    {Op::DEL, "*.txt", true, "*.TXT", nullptr, nullptr, "*.TXT"},
    {Op::DEL, "games", false, "Games", IS_DIR, nullptr, nullptr},
    {Op::DEL, "missing.txt", false, "missing.txt", nullptr, nullptr, nullptr},
    {Op::MD, "newdir", true, "newdir", IS_DIR, "newdir/", nullptr},
    {Op::MD, "sub\\Deeper", true, "Sub/Deeper", IS_DIR, "Sub/Deeper/", nullptr},
    {Op::MD, "games", false, "Games", IS_DIR, nullptr, nullptr},
    {Op::MD, "wb13.adf", false, "WB13.adf", "image", nullptr, nullptr},
    {Op::MD, "nodir\\x", false, "nodir", nullptr, nullptr, nullptr},
    {Op::MD, "....", false, "...", nullptr, nullptr, nullptr},
    {Op::MD, "x..", false, "x.", nullptr, nullptr, nullptr},
};

// Opens c.path in the mode of the operation and moves a few bytes; true only when the open, the
// transfer and the close all succeed. It is for READ, UPDATE and CREATE: another operation would
// be opened as CREATE.
bool run_open(const LookupCase& c)
{
    FileMode mode = c.op == Op::READ     ? FileMode::READ
                    : c.op == Op::UPDATE ? FileMode::UPDATE
                                         : FileMode::CREATE;
    FileHandle file = file_open(c.path, mode);
    if (file == FILE_NONE) {
        return false;
    }
    bool moved = true;
    if (c.op == Op::READ) {
        char buffer[64] = {};
        int32_t count = file_read(file, buffer, sizeof buffer);
        // The count is compared first, so a negative one from a failed read never reaches memcmp,
        // where it would turn into a huge length.
        moved = count == static_cast<int32_t>(strlen(c.after)) && memcmp(buffer, c.after, count) == 0;
    } else if (c.op == Op::UPDATE) {
        // UPDATE starts at the first byte and keeps the rest: one X written over "image" has to
        // leave "Xmage".
        moved = file_write(file, "X", 1) == 1;
    } else {
        moved = file_write(file, WRITTEN, strlen(WRITTEN)) == static_cast<int32_t>(strlen(WRITTEN));
    }
    // file_close stands on the left so that it runs even when the transfer failed; the other way
    // round, && would skip it and leave the file open.
    return file_close(file) && moved;
}

class CaseInsensitiveLookup : public PathTree, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(CaseInsensitiveLookup, FindsHostNames)
{
    const LookupCase& c = GetParam();
    SCOPED_TRACE(std::string("path \"") + c.path + "\"");
    // Taken before the operation, because the expected tree is built from it at the end.
    std::set<std::string> before = listing();
    bool ok = false;
    switch (c.op) {
    case Op::READ:
    case Op::UPDATE:
    case Op::CREATE:
        ok = run_open(c);
        break;
    case Op::CD:
        ok = dir_change(c.path);
        break;
    case Op::DEL:
        ok = file_delete(c.path);
        break;
    case Op::MD:
        ok = dir_make(c.path);
        break;
    }
    EXPECT_EQ(ok, c.ok);

    // A refused cd must leave the current directory alone, so those rows expect "", the tree's
    // root.
    if (c.op == Op::CD) {
        EXPECT_EQ(cwd(), c.host);
    } else if (c.after == nullptr) {
        EXPECT_FALSE(exists(c.host)) << c.host;
    } else if (c.after == IS_DIR) {
        EXPECT_TRUE(is_dir(c.host)) << c.host;
    } else {
        EXPECT_EQ(content(c.host), c.after) << c.host;
    }
    std::set<std::string> expected = before;
    if (c.created != nullptr) {
        expected.insert(c.created);
    }
    if (c.removed != nullptr) {
        expected.erase(c.removed);
    }
    // Catches side effects that a look at one path would miss, such as a second file wb13.adf
    // beside WB13.adf after CREATE.
    EXPECT_EQ(listing(), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, CaseInsensitiveLookup, ::testing::ValuesIn(LOOKUP_CASES));

using CurrentDirectory = PathTree;

TEST_F(CurrentDirectory, ReportsThePathBelowTheRoot)
{
    EXPECT_EQ(dir_current_drive(), 2) << "C:";
    char path[DIR_NAME_SIZE * 4];

    std::string below = dos("@").substr(3);  // without "c:\"
    ASSERT_TRUE(dir_current(path, sizeof path));
    EXPECT_EQ(std::string(path), below);
    ASSERT_TRUE(dir_change("SUB"));
    ASSERT_TRUE(dir_current(path, sizeof path));
    EXPECT_EQ(std::string(path), below + "\\Sub") << "spelt as the host spells it";

    // Exactly fitting, and one byte short.
    auto size = static_cast<uint16_t>(below.size() + 5);
    // The 5 is the four characters of "\Sub" and the closing zero. With a below of 6 characters
    // the path has 10 and needs 11 bytes; at 10 the call must fail rather than cut the path short.
    EXPECT_TRUE(dir_current(path, size));
    EXPECT_FALSE(dir_current(path, size - 1));

    // Each pass ends by going back into the tree; otherwise the second and third spelling would
    // start at the root and pass without moving anywhere.
    for (const char* rootPath : {"c:\\", "\\", "/"}) {
        ASSERT_TRUE(dir_change(rootPath)) << rootPath;
        ASSERT_TRUE(dir_current(path, sizeof path));
        EXPECT_STREQ(path, "") << rootPath;
        ASSERT_TRUE(dir_change(dos("@").c_str()));
    }
    ASSERT_TRUE(dir_change("c:\\"));
    // The root's path is empty, so one byte for the closing zero is enough.
    EXPECT_TRUE(dir_current(path, 1));
    EXPECT_STREQ(path, "");
    EXPECT_FALSE(dir_change("..")) << "nothing above the root";
    ASSERT_TRUE(dir_current(path, sizeof path));
    EXPECT_STREQ(path, "");
}

using SearchOnlyDirectory = HostTree;

// A directory that may be entered but not listed (mode 0711): its names
// can only be reached as spelt on the host.
TEST_F(SearchOnlyDirectory, ReachesExactNamesOnly)
{
    make_dir("Vault");
    make_file("Vault/Secret.TXT", "secret");
    make_dir("Vault/Inner");
    // Mode 0711 leaves the owner all rights; others keep only the execute bit, which lets them
    // pass through to a known name but not read the names.
    ASSERT_EQ(chmod(host("Vault").c_str(), 0711), 0);
    // If the check runs in a child process, what it adds here stays in that process's copy; the
    // lines on stderr and the returned bool are what get out.
    std::string failures;
    auto check = [&failures] {
        auto expect = [&failures](bool ok, const char* what) {
            if (!ok) {
                fprintf(stderr, "failed: %s\n", what);  // seen from a child too
                failures += what;
                failures += "; ";
            }
        };
        // "vault" still finds Vault, because the directory above it can be listed; inside Vault
        // there are no names to compare with, so the spelling has to be exact.
        FileHandle file = file_open("vault\\Secret.TXT", FileMode::READ);
        expect(file != FILE_NONE, "the exact name opens");
        file_close(file);
        expect(file_open("vault\\secret.txt", FileMode::READ) == FILE_NONE, "another case does not");
        char name[DIR_NAME_SIZE];
        expect(!dir_search_first("vault\\*.*", name), "nothing is listed");
        // This comes last because it changes the current directory, from which the relative paths
        // above start.
        expect(dir_change("vault\\Inner"), "the exact directory name is entered");
        return failures.empty();
    };
    Unprivileged outcome = run_unprivileged(check);
    // Restored before the skip below, which returns from the test, so that the mode is put back on
    // either way out.
    chmod(host("Vault").c_str(), 0755);
    if (outcome == UNPRIVILEGED_NONE) {
        GTEST_SKIP() << "permissions do not bite for root, and no ordinary user can be had here";
    }
    EXPECT_EQ(outcome, UNPRIVILEGED_PASSED) << failures;
}

}  // namespace
