// dos_path_lookup against a plain matcher written from the rules in
// dos_path.h, over a scratch tree whose entries the matcher knows without
// asking the file system.
//
// Input: one flags byte (bit 0: look for a directory; bit 1: prefix the
// scratch tree's own absolute DOS path), then the path up to its first NUL.
// A walk that leaves the scratch tree is not judged.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/console/console_glyphs.h"
#include "platform/host/files/dos_path.h"

namespace {

constexpr std::size_t PATH_MAX_BYTES = 600;
constexpr unsigned char WANT_DIRECTORY = 1;
constexpr unsigned char ABSOLUTE_PREFIX = 2;

struct Entry {
    std::string name;
    bool directory;
};

// Every directory of the tree (by its path below the root, "" for the root)
// with its entries. Names pick at case, kind, trailing dots and byte order.
const std::map<std::string, std::vector<Entry>> TREE = {
    {"", {{"here", true}, {"Games", true}, {"GAMES", false}, {"games.", false}, {"a.b", false},
          {"A.B", true}, {"dot.", true}, {"dot", false}, {"two..", false}, {"....", true},
          {"sp ace", false}, {"WB13.ADF", false}, {"wb13.ADF", false}, {"wB13.adf", true},
          {"\xc3\xa9t\xc3\xa9", false}, {"\xc3\x89T\xc3\x89", true}, {"x", true}, {"e", false},
          {"E", true}, {"e.", true}}},
    {"here", {{"deep", true}, {"Up", false}}},
    {"here/deep", {{"f", false}, {"F.", false}}},
    {"Games", {{"Sub", true}, {"readme", false}}},
    {"Games/Sub", {{"f", false}}},
    {"A.B", {{"in", false}}},
    {"dot.", {{"in", false}}},
    {"....", {{"in", false}}},
    {"wB13.adf", {}},
    {"\xc3\x89T\xc3\x89", {}},
    {"x", {{"y.txt", false}, {"Y.TXT", false}, {"y", true}}},
    {"x/y", {}},
    {"E", {{"in", false}}},
    {"e.", {}},
};
const std::vector<std::string> CWD = {"here", "deep"};

std::string scratchRoot;   // host path of the tree's root, no trailing '/'

char fold(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_folded(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

std::string join(const std::vector<std::string>& parts, char separator)
{
    std::string path;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        path += (i ? std::string(1, separator) : std::string()) + parts[i];
    }
    return path;
}

struct Outcome {
    bool ok = false;
    bool found = false;
    std::string hostPath;
};

// The entry of dir that name stands for: the wanted kind first, then the
// exact spelling, then the lowest in byte order.
std::optional<Entry> best_match(const std::vector<Entry>& dir, const std::string& name, bool wantDir)
{
    std::optional<Entry> best;
    int bestRank = 0;
    for (const Entry& entry : dir) {
        if (!same_folded(entry.name, name)) {
            continue;
        }
        int rank = (entry.directory == wantDir ? 0 : 2) + (entry.name == name ? 0 : 1);
        if (!best || rank < bestRank || (rank == bestRank && entry.name < best->name)) {
            best = entry;
            bestRank = rank;
        }
    }
    return best;
}

// The rules, walked over TREE; nullopt when the walk leaves it.
std::optional<Outcome> plain_lookup(const std::string& dosPath, bool wantDir, bool prefixed)
{
    Outcome out;
    std::string rest = dosPath;
    bool drive = false;
    if (rest.size() >= 2 && ((rest[0] | 0x20) >= 'a' && (rest[0] | 0x20) <= 'z') && rest[1] == ':') {
        if (fold(rest[0]) != 'c') {
            return out;
        }
        rest.erase(0, 2);
        drive = true;
    }
    auto separator = [](char c) { return c == '\\' || c == '/'; };
    bool absolute = !rest.empty() && separator(rest[0]);
    std::vector<std::string> names;
    std::string name;
    for (char c : rest) {
        if (separator(c)) {
            if (!name.empty()) {
                names.push_back(name);
            }
            name.clear();
        } else {
            name += c;
        }
    }
    if (!name.empty()) {
        names.push_back(name);
    }
    if (names.empty() && !absolute && !drive) {
        return out;
    }
    bool trailing = !names.empty() && separator(rest.back());
    if (absolute && !prefixed) {
        return std::nullopt;   // the host's own root
    }
    std::vector<std::string> parts = absolute ? std::vector<std::string>{} : CWD;
    // The prefix names the tree's root exactly as the host spells it.
    std::size_t skip = prefixed ? std::count(scratchRoot.begin(), scratchRoot.end(), '/') : 0;

    out.found = true;
    for (std::size_t i = skip; i < names.size(); ++i) {
        std::string component = names[i];
        bool last = i + 1 == names.size();
        if (component == ".") {
            continue;
        }
        if (component == "..") {
            if (parts.empty()) {
                return std::nullopt;   // above the tree
            }
            parts.pop_back();
            continue;
        }
        if (component.find_first_not_of('.') == std::string::npos) {
            return Outcome{};
        }
        const std::vector<Entry>& dir = TREE.at(join(parts, '/'));
        bool kindDir = last && !trailing ? wantDir : true;
        std::optional<Entry> match = best_match(dir, component, kindDir);
        if (!match && component.back() == '.') {
            component.pop_back();
            if (component.back() == '.') {
                return Outcome{};
            }
            match = best_match(dir, component, kindDir);
        }
        if (match) {
            if (!last && !match->directory) {
                return Outcome{};
            }
            parts.push_back(match->name);
            continue;
        }
        if (!last) {
            return Outcome{};
        }
        // A new name's PC bytes above 127 become the UTF-8 of their glyphs.
        parts.push_back(console_host_name(component));
        out.found = false;
    }
    out.ok = true;
    out.hostPath = scratchRoot + (parts.empty() ? "" : "/" + join(parts, '/'));
    if (trailing) {   // the tree's root is never the host's
        out.hostPath += '/';
    }
    return out;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    return ::remove(path);
}

void remove_scratch()
{
    ::nftw(scratchRoot.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void make_tree()
{
    char pattern[] = "/tmp/tovrel-fuzz-dos-path-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    scratchRoot = pattern;
    for (const auto& [dir, entries] : TREE) {
        for (const Entry& entry : entries) {
            std::string path = scratchRoot + (dir.empty() ? "" : "/" + dir) + "/" + entry.name;
            bool made = entry.directory ? ::mkdir(path.c_str(), 0755) == 0
                                        : ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0644)) == 0;
            if (!made) {
                std::perror(path.c_str());
                std::abort();
            }
        }
    }
    std::atexit(remove_scratch);
}

// Runs lookup with the tree's working directory as the current one, then
// goes back, so that the fuzzer's own relative paths keep working.
template <typename Lookup>
void in_tree(Lookup lookup)
{
    static const int home = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (home < 0 || ::chdir((scratchRoot + "/" + join(CWD, '/')).c_str()) != 0) {
        std::perror("chdir");
        std::abort();
    }
    lookup();
    if (::fchdir(home) != 0) {
        std::perror("fchdir");
        std::abort();
    }
}

std::string dos_form(const std::string& hostPath)
{
    std::string dos = "c:";
    for (char c : hostPath) {
        dos += c == '/' ? '\\' : c;
    }
    return dos;
}

std::string shown(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        char hex[8];
        std::snprintf(hex, sizeof hex, c < 32 || c > 126 ? "\\x%02x" : "%c", c);
        out += hex;
    }
    return out;
}

void report(const char* what, const std::string& path, bool wantDir, const Outcome& real, const Outcome& plain)
{
    std::fprintf(stderr, "dos_path_lookup disagrees (%s) on \"%s\" looking for a %s:\n", what, shown(path).c_str(),
                 wantDir ? "directory" : "file");
    auto line = [](const char* who, const Outcome& o) {
        std::fprintf(stderr, "  %-6s ok=%d found=%d path=\"%s\"\n", who, o.ok, o.found, shown(o.hostPath).c_str());
    };
    line("real", real);
    line("rules", plain);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    make_tree();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    unsigned char flags = data[0];
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    input = input.substr(0, std::min(input.find('\0'), PATH_MAX_BYTES));
    bool wantDir = (flags & WANT_DIRECTORY) != 0;
    bool prefixed = (flags & ABSOLUTE_PREFIX) != 0;
    std::string path = prefixed ? dos_form(scratchRoot) + "\\" + input : input;

    PathLookup lookup;
    Outcome real;
    in_tree([&] { real.ok = dos_path_lookup(path.c_str(), wantDir ? PathKind::DIRECTORY : PathKind::FILE, lookup); });
    if (real.ok) {
        real.found = lookup.found;
        real.hostPath = lookup.hostPath;
    }
    std::optional<Outcome> plain = plain_lookup(path, wantDir, prefixed);
    if (!plain) {
        return 0;
    }
    if (real.ok != plain->ok) {
        report(real.ok ? "found a path the rules refuse" : "refused a path the rules allow", path, wantDir, real,
               *plain);
    }
    if (real.ok && (real.found != plain->found || real.hostPath != plain->hostPath)) {
        report("another host path", path, wantDir, real, *plain);
    }

    // dos_name_equal on the input's two halves.
    std::string a = input.substr(0, input.size() / 2);
    std::string b = input.substr(input.size() / 2);
    if (dos_name_equal(a.c_str(), b.c_str()) != same_folded(a, b)) {
        std::fprintf(stderr, "dos_name_equal(\"%s\", \"%s\") is wrong\n", shown(a).c_str(), shown(b).c_str());
        std::abort();
    }
    return 0;
}
