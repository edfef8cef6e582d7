#include "transfer/fetch_target.h"

#include "platform/console.h"
#include "platform/messages.h"
#include "transfer/protocol.h"

void fetch_say_kept(const FetchTarget& target)
{
    if (target.existed) {
        console_format("Nothing was stored: %s keeps its old content.\r\n", target.name);
    } else {
        console_format("Nothing was stored: no file %s was made.\r\n", target.name);
    }
}

bool fetch_open(FetchTarget& target, const char* name, bool keep)
{
    target.name = name;
    FileHandle existing = file_open(name, FileMode::FILE_READ);
    target.existed = existing != FILE_NONE;
    if (target.existed) {
        file_close(existing);
    }
    target.file = file_open_fetch(name, keep);
    if (target.file == FILE_NONE) {
        print_message(MSG_OPEN_FAILED);
        return false;
    }
    return true;
}

bool fetch_commit(FetchTarget& target)
{
    bool committed = file_commit(target.file);
    target.file = FILE_NONE;
    if (!committed) {
        fetch_write_failed();
        fetch_say_kept(target);
    }
    return committed;
}

void fetch_abandon(FetchTarget& target)
{
    fetch_discard(target);
    fetch_say_kept(target);
}

void fetch_discard(FetchTarget& target)
{
    if (target.file != FILE_NONE) {
        file_abandon(target.file);
        target.file = FILE_NONE;
    }
}

void fetch_write_failed()
{
    write_final_line(WRITE_FAILED_TEXT);
}
