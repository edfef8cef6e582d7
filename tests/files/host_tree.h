// A temporary directory tree with mixed-case host names, made for each test
// and removed after it. The process's current directory is the tree's root
// while the test runs and is put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "tests/support/temp_dir.h"

class HostTree : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Paths relative to the root, with '/'.
    std::string host(const std::string& relative) const;
    void make_file(const std::string& relative, const std::string& content);
    void make_dir(const std::string& relative);
    std::string content(const std::string& relative) const;
    bool is_file(const std::string& relative) const;
    bool is_dir(const std::string& relative) const;
    bool exists(const std::string& relative) const;
    // Every path below the root, relative, directories ending in '/'.
    std::set<std::string> listing() const;
    // The host's current directory relative to the root ("" at the root).
    std::string cwd() const;
    // A DOS path with '@' replaced by the root's absolute DOS path
    // ("c:\tmp\..."), so that tables can name absolute paths.
    std::string dos(const std::string& path) const;

    // Runs check as an ordinary user: in this process when it is not root's,
    // else in a child that has given root up (the tree's root is opened to
    // others for it). The outcome, or UNPRIVILEGED_NONE when no ordinary user
    // can be had here.
    enum Unprivileged { UNPRIVILEGED_PASSED, UNPRIVILEGED_FAILED, UNPRIVILEGED_NONE };
    Unprivileged run_unprivileged(const std::function<bool()>& check);

    std::string root;

private:
    std::unique_ptr<TempDir> tree;
    std::string savedCwd;
};
