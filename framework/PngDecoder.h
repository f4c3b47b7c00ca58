#pragma once
// PNG pictures, read straight into a picture's pixels with libpng.

#include "framework/Picture.h"

#include <string>

namespace fw {

// Reads the PNG file open on `fd`, keeping its colour profile. Throws fw::Error headed "Could not open “name”." with the cause.
PicturePtr DecodePng(int fd, const std::string& path);

} // namespace fw
