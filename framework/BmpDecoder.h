#pragma once
// BMP pictures: the common uncompressed ones read directly, every other kind with GdkPixbuf's
// BMP loader.

#include "framework/Picture.h"

#include <string>
#include <string_view>

namespace fw {

// Reads the BMP file open on `fd`, whose first bytes `head` have been read already. Throws
// fw::Error headed "Could not open “name”." with the cause.
PicturePtr DecodeBmp(int fd, const std::string& path, std::string_view head);

} // namespace fw
