// DOS paths on the host. Drive C: is the host's root; '\' and '/' both
// separate components, runs of separators count as one, and a leading "c:"
// (any case) is accepted: "c:\tmp\x" is /tmp/x, "c:x" and "x" are x in the
// current directory, which is the host's. Other drives do not exist.
// "." stays and ".." steps back within the path as written, so "sub\.."
// needs sub to be a directory, and ".." at the root fails as on DOS.
//
// Every other component is looked up without regard to ASCII case, since
// the command line arrives lowercased and host names need not be. Among the
// host names that match, the one of the wanted kind wins, then the one spelt
// exactly as given, then the lowest in byte order (so "WB13.ADF" before
// "wb13.ADF"). Components before the last must be directories. A name
// that ends in a dot and matches nothing stands, as on DOS, for the name
// without that dot ("games." is games, "md x." makes x). As on DOS, a
// component of three dots or more, or one that ends in two dots and is not a
// host name as spelt, names nothing: the path is not found.
//
//   dos_path_lookup    the host path for a DOS path; false when the path is
//                      malformed, names another drive or a missing directory
//                      on the way. A missing last component is not an error:
//                      found tells whether it exists, and when it does not
//                      the host path ends in the name as given.
//   dos_name_equal     ASCII case-insensitive equality of two names
//   dos_fold           'A'..'Z' to 'a'..'z', every other byte kept
#pragma once

#include <cstdint>
#include <string>

enum class PathKind : uint8_t { FILE, DIRECTORY };

struct PathLookup {
    std::string hostPath;  // absolute; ends in '/' when the DOS path did
    bool found = false;    // the last component exists on the host
};

bool dos_path_lookup(const char* dosPath, PathKind want, PathLookup& result);
bool dos_name_equal(const char* a, const char* b);
char dos_fold(char c);
