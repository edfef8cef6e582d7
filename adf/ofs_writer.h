// Writes AmigaDOS disks with the original file system (OFS) into the
// caller's image of ADF_IMAGE_SIZE bytes.
//
//   ofs_format      an empty volume with a bootable boot block
//   ofs_put_file    a file, and the directories its path names that the
//                   disk lacks; blocks are taken from the root on
//   ofs_error_text  what an error says about the name it was given
//   ofs_hash_name   a name's slot in a directory's hash table
//
// A call that fails leaves the image as it was, and after each call that
// succeeds the image is a whole, valid volume.
#pragma once

#include <cstdint>

#include "adf/layout.h"

enum class OfsError : uint8_t {
    NONE,
    BAD_NAME,      // empty, over ADF_NAME_MAX characters, or holding ':'
    TOO_BIG,       // more than ADF_HASH_SIZE data blocks: needs an extension block
    NAME_TAKEN,    // the name is on the disk already, or a file stands where a directory must
    DISK_FULL,
    NOT_OFS,       // the image holds no volume that ofs_format made
};

OfsError ofs_format(uint8_t* image, const char* volume, const AdfDate& date);

// path: names with '/' between them, directories before the file.
OfsError ofs_put_file(uint8_t* image, const char* path, const uint8_t* data, uint32_t size, const AdfDate& date);

// Follows the quoted name, as in "'c/x' is on the disk already".
const char* ofs_error_text(OfsError error);

// AmigaDOS's hash of a name (a to z taken as A to Z), 0 to ADF_HASH_SIZE - 1.
uint8_t ofs_hash_name(const char* name, uint8_t length);
