// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// BMP pictures of every kind Windows and OS/2 write: 1, 4 and 8 bits with a colour table (RLE4
// and RLE8 too), 16 and 32 bits with colour masks, 24 bits; rows either way up; embedded profiles.

#include "engine/codecs/DecodeOptions.h"
#include "engine/core/Picture.h"
#include "engine/core/Rows.h"

#include <string>
#include <string_view>

namespace engine {

// Reads the BMP file open on `fd`, whose first bytes `head` have been read already. Throws
// engine::Error headed "Could not open “name”." with the cause. Rows not run-length coded are handed
// on to the sink, top first, as they are read (the others once all are).
PicturePtr DecodeBmp(int fd, const std::string& path, std::string_view head, RowSink& sink,
                     const DecodeOptions& options = {});

} // namespace engine
