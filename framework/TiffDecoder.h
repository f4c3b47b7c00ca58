#pragma once
// TIFF pictures, read straight into a picture's pixels with libtiff.

#include "framework/Picture.h"

#include <string>

namespace fw {

// Reads the first page of the TIFF file open on `fd`, its Orientation tag applied and its ICC
// profile kept. Throws fw::Error headed "Could not open “name”." with the cause.
PicturePtr DecodeTiff(int fd, const std::string& path);

} // namespace fw
