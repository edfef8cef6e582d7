// The DOS rules for names that do not depend on the host's system: case
// folding (dos_path.h) and wildcard matching (dir_search.h).
#include <string_view>

#include "platform/host/files/dir_search.h"
#include "platform/host/files/dos_path.h"

namespace {

constexpr char EXTENSION_DOT = '.';
constexpr char ANY_RUN = '*';
constexpr char ANY_ONE = '?';

// One half of a name against one half of a pattern.
bool wildcard_match(std::string_view pattern, std::string_view text)
{
    size_t p = 0;
    size_t t = 0;
    size_t starAt = std::string_view::npos;  // last '*' seen in the pattern
    size_t starText = 0;                     // where that '*' took up
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == ANY_RUN) {
            starAt = p++;
            starText = t;
        } else if (p < pattern.size() &&
                   (pattern[p] == ANY_ONE || dos_fold(pattern[p]) == dos_fold(text[t]))) {
            ++p;
            ++t;
        } else if (starAt != std::string_view::npos) {
            // Let the last '*' take one more character and try again.
            p = starAt + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == ANY_RUN) {
        ++p;
    }
    return p == pattern.size();
}

void split_extension(std::string_view whole, std::string_view& base, std::string_view& extension)
{
    size_t dot = whole.rfind(EXTENSION_DOT);
    if (dot == std::string_view::npos) {
        base = whole;
        extension = {};
    } else {
        base = whole.substr(0, dot);
        extension = whole.substr(dot + 1);
    }
}

}  // namespace

char dos_fold(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool dos_name_equal(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (dos_fold(*a) != dos_fold(*b)) {
            return false;
        }
    }
    return *a == *b;
}

bool dir_pattern_match(const char* pattern, const char* name)
{
    std::string_view patternBase;
    std::string_view patternExtension;
    std::string_view nameBase;
    std::string_view nameExtension;
    split_extension(pattern, patternBase, patternExtension);
    split_extension(name, nameBase, nameExtension);
    return wildcard_match(patternBase, nameBase) && wildcard_match(patternExtension, nameExtension);
}
