// Word splitting and the dir pattern rule, as tables.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "shell/command_words.h"
#include "shell/line_input.h"
#include "shell/local_files.h"

namespace {

struct SplitCase {
    const char* line;
    std::array<const char*, WORD_SLOTS> words;
};

// Takes one line and the words expected in the slots, unused slots included.
class SplitWords : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitWords, FillsEverySlot)
{
    CommandWords words;
    // The old contents have no terminating zero, so a slot that split_words leaves alone cannot
    // pass for an empty one.
    for (auto& slot : words.slot) {
        std::fill(std::begin(slot), std::end(slot), 'X'); // left over from an earlier line
    }
    split_words(GetParam().line, words);
    for (unsigned i = 0; i < WORD_SLOTS; ++i) {
        EXPECT_STREQ(words.slot[i], GetParam().words[i]) << "slot " << i;
    }
}

// Runs of spaces make no empty words, and words past the fifth are dropped, as f and g are here.
INSTANTIATE_TEST_SUITE_P(Lines, SplitWords, ::testing::Values(
    SplitCase{"", {"", "", "", "", ""}},
    SplitCase{"     ", {"", "", "", "", ""}},
    SplitCase{"  getdisk   wb.adf  ", {"getdisk", "wb.adf", "", "", ""}},
    SplitCase{"a b c d e f g", {"a", "b", "c", "d", "e"}},
    SplitCase{"getdisk\tx", {"getdisk\tx", "", "", "", ""}}, // only the space separates
    SplitCase{"senddisk x 10 5", {"senddisk", "x", "10", "5", ""}}));

TEST(SplitWords, AWordOf79CharactersFillsItsSlot)
{
    // A whole line may be a single word, so a slot needs room for the longest line and its
    // terminating zero.
    std::string word(LINE_CHARS_MAX, 'w');
    CommandWords words;
    split_words(word.c_str(), words);
    EXPECT_EQ(std::string(words.slot[0]), word);
    EXPECT_STREQ(words.slot[1], "");
}

struct PatternCase {
    const char* argument;
    const char* pattern;
};

class DirPattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(DirPattern, CompletesOnlyWhatNamesADirectory)
{
    char slot[WORD_SIZE] = {};
    std::strncpy(slot, GetParam().argument, WORD_SIZE - 1);
    // The pattern is completed in place, so the slot must have four characters to spare for \*.*
    // when the argument names a directory.
    complete_pattern(slot);
    EXPECT_STREQ(slot, GetParam().pattern);
}

// An extension does not settle the matter alone: ..\x.txt is completed as a directory, while
// sub.d\x is left as it is although its last part has no dot.
INSTANTIATE_TEST_SUITE_P(Arguments, DirPattern, ::testing::Values(
    PatternCase{"", "*.*"},
    PatternCase{"games", "games\\*.*"},
    PatternCase{"c:\\games\\old", "c:\\games\\old\\*.*"},
    PatternCase{"a:", "a:\\*.*"},
    PatternCase{"games\\", "games\\\\*.*"}, // a second backslash, as typed
    PatternCase{".", ".\\*.*"},
    PatternCase{"..", "..\\*.*"},
    PatternCase{"..\\games", "..\\games\\*.*"},
    PatternCase{"..\\x.txt", "..\\x.txt\\*.*"},
    PatternCase{"name.", "name.\\*.*"},
    PatternCase{"*.adf", "*.adf"},
    PatternCase{"c:\\work\\wb13.adf", "c:\\work\\wb13.adf"},
    PatternCase{"dir.ext", "dir.ext"},
    PatternCase{"sub.d\\x", "sub.d\\x"}));

TEST(DirPattern, TheLongestArgumentGivesA79CharacterPattern)
{
    // 75 characters and the four added ones make 79, the most a slot holds before its terminating
    // zero.
    std::string name(75, 'd');
    char slot[WORD_SIZE] = {};
    std::strncpy(slot, name.c_str(), WORD_SIZE - 1);
    complete_pattern(slot);
    EXPECT_EQ(std::string(slot), name + "\\*.*");
    EXPECT_EQ(std::strlen(slot), 79u);
}

} // namespace
