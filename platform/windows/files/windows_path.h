// DOS paths on Windows. Drive letters are real: "c:\x" is C:\x, "d:x" is x
// in D:'s current directory, and a path without one is the current drive's.
// '/' and '\' both separate components; Windows itself matches names
// without regard to case.
//
//   windows_path      the Windows path for a DOS path; false when it is
//                     empty or holds characters no DOS name has (the
//                     wildcards '*' and '?' only where a search allows them)
//   windows_is_device whether the last component is a name DOS gives a
//                     device ("con", "nul", "com1.bin", ...), whatever its
//                     directory
//   windows_attributes  the file's attributes, INVALID_FILE_ATTRIBUTES when
//                     it does not exist
//   windows_is_normal_file  a file that dir and the transfers take: no
//                     directory, not hidden or system, no device
#pragma once

#include <cstdint>
#include <string>

bool windows_path(const char* dosPath, std::string& path, bool wildcards = false);
bool windows_is_device(const std::string& path);
uint32_t windows_attributes(const std::string& path);
bool windows_is_normal_file(uint32_t attributes);
