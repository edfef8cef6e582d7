// A scratch directory for one test, removed with everything in it at the end.
#pragma once

#include <string>

class TempDir {
public:
    // Made under $TMPDIR (else /tmp) as prefix.XXXXXX; the path is canonical.
    explicit TempDir(const std::string& prefix = "tovrel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of a file or directory inside it.
    std::string file(const std::string& relative) const { return path_ + "/" + relative; }
    // Makes relative (and its parents) inside it; its path.
    std::string make_dir(const std::string& relative) const;

private:
    std::string path_;
};
