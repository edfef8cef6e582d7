// The DOS wildcard matcher, and the search of dir over a host directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/host/files/dir_search.h"
#include "tests/files/host_tree.h"

namespace {

struct MatchCase {
    const char* pattern;
    const char* name;
    bool matches;
};

// Name and extension are matched apart, split at the last dot: a.txt.bak has the extension bak, so
// "*.bak" fits and "*.txt" does not. A pattern without a dot asks for an empty extension, hence
// "*" refuses a.txt. In "*a*a" the last a must not settle for the middle a of banana, or "na"
// would be left over.
const MatchCase MATCH_CASES[] = {
    {"*.*", "readme", true},
    {"*.*", "a.txt", true},
    {"*.*", "file.", true},
    {"*.*", "archive.tar.gz", true},
    {"*", "readme", true},
    {"*", "file.", true},
    {"*", "a.txt", false},
    {"*.", "readme", true},
    {"*.", "a.txt", false},
    {"readme", "README", true},
    {"readme", "readme.txt", false},
    {"*.txt", "A.TXT", true},
    {"*.TXT", "a.txt", true},
    {"*.txt", "a.txt.bak", false},
    {"*.bak", "a.txt.bak", true},
    {"*.tar.gz", "x.tar.gz", true},
    {"*.txt", "txt", false},
    {"a?c.*", "abc.d", true},
    {"a?c.*", "ac.d", false},
    {"a?c.*", "abbc.d", false},
    {"*.?", "x.c", true},
    {"*.?", "x.cc", false},
    {"*.?", "x", false},
    {"*.t*", "a.t", true},
    {"*.t*", "a.xt", false},
    {"w*13*.adf", "WB13.adf", true},
    {"w*13*.adf", "WB31.adf", false},
    {"*a*a", "banana", true},
    {"*a*a", "banan", false},
    {"a*b.txt", "ab.txt", true},
    {"", "a", false},
};

class PatternMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(PatternMatch, FollowsDos)
{
    const MatchCase& c = GetParam();
    EXPECT_EQ(dir_pattern_match(c.pattern, c.name), c.matches) << c.pattern << " against " << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, PatternMatch, ::testing::ValuesIn(MATCH_CASES));

// With its closing zero this name fills a DIR_NAME_SIZE buffer exactly, so the search has to
// deliver it.
const std::string LONGEST = std::string(DIR_NAME_SIZE - 5, 'x') + ".txt";     // DIR_NAME_SIZE - 1
// One character more leaves no room for the closing zero; the search must pass over this name, and
// no expected list holds it.
const std::string TOO_LONG = std::string(DIR_NAME_SIZE - 4, 'y') + ".txt";    // DIR_NAME_SIZE

class SearchTree : public HostTree {
protected:
    void SetUp() override
    {
        HostTree::SetUp();
        make_file("b.TXT", "b");
        make_file("a.txt", "a");
        make_file("A.txt", "A");
        make_file("C", "no extension");
        make_file(LONGEST, "");
        make_file(TOO_LONG, "");
        make_file(".hidden.txt", "");
        make_dir("Games");
        make_file("Games/Level1.dat", "");
        make_dir("Sub");
        make_file("Sub/FILE.TXT", "");
        make_dir("dir.txt");
        ASSERT_EQ(mkfifo(host("pipe.txt").c_str(), 0644), 0);
        // Links count as what they point to: link.txt is listed as a file, dangling.txt has no
        // target and is left out, and games.lnk can be searched as a directory.
        std::filesystem::create_symlink("b.TXT", host("link.txt"));
        std::filesystem::create_symlink("gone.txt", host("dangling.txt"));
        std::filesystem::create_directory_symlink("Games", host("games.lnk"));
    }

    std::vector<std::string> search(const std::string& pattern)
    {
        std::vector<std::string> names;
        char name[DIR_NAME_SIZE];
        // dir_search_next takes no handle: it goes on with the search that the latest
        // dir_search_first began.
        for (bool more = dir_search_first(dos(pattern).c_str(), name); more; more = dir_search_next(name)) {
            names.emplace_back(name);
        }
        return names;
    }
};

struct SearchCase {
    const char* cwd;
    const char* pattern;
    std::vector<std::string> names;
};

// LONGEST has to be defined above this list, which copies it: objects at namespace scope in one
// file are initialised from top to bottom.
const std::vector<std::string> TXT_FILES = {"A.txt", "a.txt", "b.TXT", "link.txt", LONGEST};

const SearchCase SEARCH_CASES[] = {
    {"", "*.*", {"A.txt", "a.txt", "b.TXT", "C", "link.txt", LONGEST}},
    {"", "*.txt", TXT_FILES},
    {"", "*.TXT", TXT_FILES},
    {"", "*", {"C"}},
    {"", "?.*", {"A.txt", "a.txt", "b.TXT", "C"}},
    {"", "c:*.txt", TXT_FILES},
    {"", "@\\*.txt", TXT_FILES},
    {"", "@/*.txt", TXT_FILES},
    {"Sub", "..\\*.txt", TXT_FILES},
    {"Sub", "*.*", {"FILE.TXT"}},
    {"", "sub\\*.txt", {"FILE.TXT"}},
    {"", "SUB/F*", {}},
    {"", "games\\*.*", {"Level1.dat"}},
    {"", "games.lnk\\*.*", {"Level1.dat"}},
    {"", "games.\\*.*", {"Level1.dat"}},
    {"", "sub\\\\*.*", {"FILE.TXT"}},
    // Nothing: no match, a directory with an extension, a missing
    // directory, another drive, no name part.
    {"", "*.zip", {}},
    {"", "dir.txt", {}},
    {"", "nodir\\*.*", {}},
    {"", "a.txt\\*.*", {}},
    {"", "a:\\*.*", {}},
    {"", "sub\\", {}},
};

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second
// ::testing::Test beside the one from HostTree.
class DirSearch : public SearchTree, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(DirSearch, DeliversNormalFilesInNameOrder)
{
    const SearchCase& c = GetParam();
    if (c.cwd[0] != '\0') {
        ASSERT_EQ(chdir(host(c.cwd).c_str()), 0);
    }
    EXPECT_EQ(search(c.pattern), c.names) << "pattern " << c.pattern;
}

INSTANTIATE_TEST_SUITE_P(Table, DirSearch, ::testing::ValuesIn(SEARCH_CASES));

using SearchEnd = SearchTree;

// "*" finds only C, so the first dir_search_next already runs past the end and the second asks
// again from there.
TEST_F(SearchEnd, StaysEndedUntilTheNextFirst)
{
    char name[DIR_NAME_SIZE];
    ASSERT_TRUE(dir_search_first("*", name));
    EXPECT_STREQ(name, "C");
    EXPECT_FALSE(dir_search_next(name));
    EXPECT_FALSE(dir_search_next(name));
    ASSERT_TRUE(dir_search_first("b*.*", name));
    EXPECT_STREQ(name, "b.TXT");
    EXPECT_FALSE(dir_search_first("*.zip", name));
    EXPECT_FALSE(dir_search_next(name)) << "a search that found nothing has nothing next";
}

}  // namespace

// UTF-8 host names in the PC's character set (code page 437), and typed back.
class PcNames : public HostTree {
protected:
    void SetUp() override
    {
        HostTree::SetUp();
        make_file("caf\xc3\xa9.txt", "coffee");          // café: é is 0x82
        // The literal is split because a hex escape takes in every hex digit after it, and the b
        // and e of "ber" are hex digits.
        make_file("\xc3\x9c" "ber.txt", "over");        // Über: Ü is 0x9a
        make_file("snow\xe2\x98\x83.txt", "no glyph");  // snow☃: no CP437 glyph
        make_file("bad\xff.txt", "not UTF-8");
    }

    std::vector<std::string> search(const std::string& pattern)
    {
        std::vector<std::string> names;
        char name[DIR_NAME_SIZE];
        for (bool more = dir_search_first(pattern.c_str(), name); more; more = dir_search_next(name)) {
            names.emplace_back(name);
        }
        return names;
    }
};

// Names sort by unsigned byte, so the one that starts with 0x9a comes after those that start with
// ASCII letters.
TEST_F(PcNames, ShownInThePcCharactersAndTypedBackOpenTheSameFile)
{
    // Characters the PC lacks show as '?': the file is there, though the PC
    // cannot name it.
    EXPECT_EQ(search("*.txt"),
        (std::vector<std::string>{"bad?.txt", "caf\x82.txt", "snow?.txt", "\x9a" "ber.txt"}));

    struct Typed {
        const char* name;
        const char* content; // nullptr: not found
    };
    // A listed name need not open: snow?.txt and bad?.txt come out of the search above, yet
    // file_open must refuse them.
    const Typed typed[] = {
        {"caf\x82.txt", "coffee"},
        {"CAF\x82.TXT", "coffee"}, // ASCII case folds as ever
        {"\x9a" "ber.txt", "over"},
        {"snow?.txt", nullptr},    // '?' names nothing
        {"bad?.txt", nullptr},
    };
    for (const Typed& one : typed) {
        FileHandle file = file_open(one.name, FileMode::READ);
        if (one.content == nullptr) {
            EXPECT_EQ(file, FILE_NONE) << one.name;
            continue;
        }
        ASSERT_NE(file, FILE_NONE) << one.name;
        char buffer[32] = {};
        int32_t got = file_read(file, buffer, sizeof buffer - 1);
        file_close(file);
        // A failed read may give a negative count, which as a size_t would ask for a huge string;
        // it becomes an empty one and fails the comparison.
        EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), one.content) << one.name;
    }

    // A new file named in the PC's characters gets its UTF-8 name.
    FileHandle made = file_open("na\x8bve.txt", FileMode::CREATE);
    ASSERT_NE(made, FILE_NONE);
    file_close(made);
    EXPECT_TRUE(is_file("na\xc3\xafve.txt"));
    // The way back: 0x8b was stored as the bytes c3 af and has to be listed as 0x8b again.
    EXPECT_EQ(search("na*.txt"), (std::vector<std::string>{"na\x8bve.txt"}));
}
