#pragma once
// PNG pictures, read straight into a picture's pixels with libpng.

#include "framework/Picture.h"

#include <string>
#include <string_view>

namespace fw {

// Reads the PNG file open on `fd`, keeping the colour profile found in its first bytes `head`. Throws fw::Error headed "Could not open “name”." with the cause.
PicturePtr DecodePng(int fd, const std::string& path, std::string_view head);

} // namespace fw
