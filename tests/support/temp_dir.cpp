/*
 * Makes a uniquely named directory for a test and deletes it with its contents at the end,
 * restoring the owner's permissions and trying again if the first removal fails.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// Gives the owner back every directory below, so that a test that took
// permissions away does not leave its tree behind.
void open_up(const fs::path& dir)
{
    std::error_code ignored;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (fs::directory_iterator entry(dir, ignored), end; entry != end; entry.increment(ignored)) {
        // is_directory() follows links, so the second test keeps the walk, and the permissions it
        // changes, inside the tree.
        if (entry->is_directory(ignored) && !entry->is_symlink(ignored)) {
            open_up(entry->path());
        }
    }
}

} // namespace

TempDir::TempDir(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    // mkdtemp() writes the chosen name over the X's, so pattern then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("no temporary directory under " + pattern);
    }
    path_ = fs::canonical(pattern).string();
}

TempDir::~TempDir()
{
    std::error_code failed;
    fs::remove_all(path_, failed);
    if (failed) {
        open_up(path_);
        fs::remove_all(path_, failed);
    }
}

std::string TempDir::make_dir(const std::string& relative) const
{
    std::string made = file(relative);
    fs::create_directories(made);
    return made;
}
