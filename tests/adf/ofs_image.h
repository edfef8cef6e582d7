// Images from the OFS writer for the tests, as vectors.
#pragma once

#include <string>
#include <vector>

#include "adf/ofs_writer.h"
#include "peer.h"

struct ImageFile {
    std::string path;
    Bytes data;
};

// The volume with the files; a failure of the running test, naming the
// file, when the writer refuses one.
Bytes ofs_image(const std::string& volume, const std::vector<ImageFile>& files, const AdfDate& date);
