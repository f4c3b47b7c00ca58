// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The GUI library's picture and its error are the engine's own (engine/core/Picture.h and
// Error.h): the window and the framework name them as the library's, fw::Picture, fw::PicturePtr
// and fw::Error; everything else of the engine keeps its own name, engine::….

#include "engine/core/Error.h"
#include "engine/core/Picture.h"

namespace fw {

using engine::Error;
using engine::Picture;
using engine::PicturePtr;

} // namespace fw
