// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// PNG pictures, read straight into a picture's pixels with libpng.

#include "engine/Picture.h"

#include <string>

namespace fw {

class PictureArrival;

// Reads the PNG file open on `fd`, keeping its colour profile. Throws fw::Error headed "Could not
// open “name”." with the cause. Rows are handed on to the arrival, if any, as they are read.
PicturePtr DecodePng(int fd, const std::string& path, PictureArrival* arrival = nullptr);

} // namespace fw
