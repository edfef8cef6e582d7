/*
 * Formats an image, then adds the files in the order given. A refusal is recorded as a non-fatal
 * failure, so the remaining files are still tried and the image is returned.
 */
#include "ofs_image.h"

#include <gtest/gtest.h>

Bytes ofs_image(const std::string& volume, const std::vector<ImageFile>& files, const AdfDate& date)
{
    Bytes image(ADF_IMAGE_SIZE);
    OfsError result = ofs_format(image.data(), volume.c_str(), date);
    EXPECT_EQ(result, OfsError::NONE) << volume << " " << ofs_error_text(result);
    for (const ImageFile& file : files) {
        result = ofs_put_file(image.data(), file.path.c_str(), file.data.data(), uint32_t(file.data.size()), date);
        EXPECT_EQ(result, OfsError::NONE) << file.path << " " << ofs_error_text(result);
    }
    return image;
}
