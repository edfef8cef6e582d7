/*
 * Builds and inspects a test's files through the host's own calls, which gives the tests a view
 * that does not depend on the functions they check. SetUp must have set root first, since the
 * helpers build their host paths from it. A check that needs an ordinary user's rights can run in
 * a child process, which leaves the test's own rights as they were.
 */
#include "tests/files/host_tree.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

void HostTree::SetUp()
{
    savedCwd = fs::current_path();
    tree = std::make_unique<TempDir>("tovrel-files");
    root = tree->path();
    fs::current_path(root);
}

void HostTree::TearDown()
{
    // Leave the tree before it is removed, or the process would stand in a deleted directory.
    fs::current_path(savedCwd);
    tree.reset();
}

std::string HostTree::host(const std::string& relative) const
{
    return relative.empty() ? root : root + "/" + relative;
}

void HostTree::make_file(const std::string& relative, const std::string& text)
{
    std::ofstream out(host(relative), std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << relative;
}

void HostTree::make_dir(const std::string& relative)
{
    ASSERT_TRUE(fs::create_directory(host(relative))) << relative;
}

std::string HostTree::content(const std::string& relative) const
{
    std::ifstream in(host(relative), std::ios::binary);
    std::ostringstream text;
    // A missing file gives an empty string too, so a test that must tell the two apart also needs
    // exists.
    text << in.rdbuf();
    return text.str();
}

bool HostTree::is_file(const std::string& relative) const
{
    return fs::is_regular_file(host(relative));
}

bool HostTree::is_dir(const std::string& relative) const
{
    return fs::is_directory(host(relative));
}

bool HostTree::exists(const std::string& relative) const
{
    // The link itself is looked at, so a symbolic link whose target is gone still exists here,
    // unlike in is_file and is_dir.
    return fs::exists(fs::symlink_status(host(relative)));
}

std::set<std::string> HostTree::listing() const
{
    std::set<std::string> paths;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        std::string path = fs::relative(entry.path(), root).string();
        paths.insert(entry.is_directory() ? path + "/" : path);
    }
    return paths;
}

std::string HostTree::cwd() const
{
    std::string here = fs::current_path().string();
    if (here == root) {
        return "";
    }
    // The slash keeps neighbours out: with root /tmp/a, /tmp/ab does not count as inside, while
    // /tmp/a/Games gives Games.
    if (here.rfind(root + "/", 0) == 0) {
        return here.substr(root.size() + 1);
    }
    return here;  // outside the tree: the absolute path shows where
}

std::string HostTree::dos(const std::string& path) const
{
    std::string rootDos = "c:" + root;
    for (char& c : rootDos) {
        if (c == '/') {
            c = '\\';
        }
    }
    std::string result;
    for (char c : path) {
        if (c == '@') {
            result += rootDos;
        } else {
            result += c;
        }
    }
    return result;
}

HostTree::Unprivileged HostTree::run_unprivileged(const std::function<bool()>& check)
{
    constexpr uid_t NOBODY = 65534;
    if (geteuid() != 0) {
        return check() ? UNPRIVILEGED_PASSED : UNPRIVILEGED_FAILED;
    }
    if (chmod(root.c_str(), 0755) != 0) {
        return UNPRIVILEGED_NONE;
    }
    pid_t child = fork();
    if (child < 0) {
        return UNPRIVILEGED_NONE;
    }
    if (child == 0) {
        // Groups and group ID go first, because after setuid the process may no longer change
        // them.
        if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0 ||
            chdir(root.c_str()) != 0) {
            _exit(UNPRIVILEGED_NONE);
        }
        // _exit skips the exit handlers and buffered output copied from the parent. Only the
        // returned bool gets across, as the exit status; a failed EXPECT in the child is not
        // counted in the parent.
        _exit(check() ? UNPRIVILEGED_PASSED : UNPRIVILEGED_FAILED);
    }
    int status = 0;
    // A check that crashes ends by a signal and counts as failed, not as UNPRIVILEGED_NONE.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return UNPRIVILEGED_FAILED;
    }
    return static_cast<Unprivileged>(WEXITSTATUS(status));
}
