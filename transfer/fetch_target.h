// The PC file of a fetch (getdisk, getfile, getrom). The bytes go into a
// temporary file beside it that takes its place only when the whole
// exchange succeeded; otherwise an existing file keeps its old content and
// a new one is never made.
//
//   fetch_open      the temporary, with a copy of the existing file's bytes
//                   when keep is set (what the fetch does not write stays);
//                   first names, once a session for each directory, the
//                   temporaries that fetches which never finished left there;
//                   MSG_OPEN_FAILED and false when the name cannot be
//                   written (read-only, a directory, no such directory)
//   fetch_commit    put it in place; false, after the lines that say so,
//                   when the disk would not take it
//   fetch_abandon   remove the temporary; a line says what became of the name
//   fetch_discard   remove the temporary, silently
//   fetch_say_kept  the line that says what became of the name
#pragma once

#include <cstdint>

#include "platform/files.h"

struct FetchTarget {
    const char* name;
    FileHandle file;
    bool existed;
    bool held;  // the existing file holds bytes
};

bool fetch_open(FetchTarget& target, const char* name, bool keep);
bool fetch_commit(FetchTarget& target);
void fetch_abandon(FetchTarget& target);
void fetch_discard(FetchTarget& target);
void fetch_say_kept(const FetchTarget& target);

// The line written when the PC's disk fails a fetch.
void fetch_write_failed();
// The lines written at once when the PC's disk first fails a fetch that
// goes on to keep the AMIGA in step.
void fetch_say_dropping();
