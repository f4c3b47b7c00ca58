// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// TIFF pictures whose colours are not RGB — CMYK inks and CIELab — converted to sRGB with
// LittleCMS.

#include "engine/codecs/TiffTags.h"
#include "engine/core/Picture.h"
#include "engine/core/Rows.h"

#include <functional>
#include <memory>
#include <string>

namespace engine {

// Reads a CMYK (with or without alpha) or CIELab picture stored pixel by pixel, 8 or 16 bits, in
// strips or tiles, and converts its colours to sRGB: CMYK through the profile the file embeds,
// or when it embeds none through the profile at `cmyk_profile` (see Picture::AssumedCmykProfile),
// or by the plain inversion of the inks when that cannot be opened; CIELab exactly. The picture
// has no profile of its own then, as sRGB needs none. Nothing for a picture of another kind. Throws
// OpenError when the file is damaged. An upright picture is handed to the sink as its
// rows are converted, strip by strip or a row of tiles at a time. With `another_reader`, which
// opens the file again at the same directory, a large compressed picture's bands are read on two
// cores, every other band by the second reader.
PicturePtr DecodeTiffColourManaged(TIFF* tiff, const std::string& path, const Tags& tags, const std::string& cmyk_profile,
                                   Picture::Commit commit, RowSink& sink,
                                   const std::function<std::shared_ptr<TIFF>()>& another_reader = nullptr);

} // namespace engine
