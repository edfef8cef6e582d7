// The search behind dir_search_first / dir_search_next on the host.
//
// A pattern is a DOS path whose last component holds the wildcards; its
// directory part is looked up like any path (dos_path.h). The search
// delivers the normal files there: regular files, or links to one; no
// directories, no dot files (the host's hidden files), no devices, fifos or
// sockets, and no name longer than DIR_NAME_SIZE - 1. Names come as the host
// spells them, ordered by their lowercased bytes, then by their own bytes.
// The directories that match are counted: dir_search_end says how many.
// One search runs at a time; a new first ends the one before.
//
//   dir_pattern_match  whether a name matches a wildcard component, as DOS
//                      matches: without regard to ASCII case; name and
//                      pattern are split at their last dot into a base and
//                      an extension (empty when there is no dot), and each
//                      half matches on its own, '?' standing for one
//                      character and '*' for any run. So "*.*" matches every
//                      name, and a pattern without a dot matches only names
//                      without an extension: "*" alone finds "readme" and
//                      "file." but not "file.txt", as on DOS.
#pragma once

bool dir_pattern_match(const char* pattern, const char* name);
