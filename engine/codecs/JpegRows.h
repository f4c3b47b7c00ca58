// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A picture's rows as the JPEG encoder gives them to libjpeg: flattened onto white, and one
// channel of grey where the picture is grey throughout.

#include "engine/core/Picture.h"
#include "engine/core/Rows.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace engine {

// Whether every pixel, once flattened onto white, is grey, and whether any is not opaque.
struct JpegContent {
    bool grey = true;
    bool transparent = false;
};

// The content of a picture whose rows come from `source`: that of the whole picture when it is
// whole already; otherwise colour as soon as a row that has arrived shows it, transparency then
// judged row by row, and grey only once every row has arrived. In a picture that holds only a
// window of rows, the grey rows read before that are kept, flattened, in `grey_rows` and taken
// from the source, so that its decoder goes on. Nothing when the decode failed or was stopped.
std::optional<JpegContent> InspectForJpeg(const Picture& picture, RowSource& source, std::vector<std::uint8_t>& grey_rows);

// Fills `out` with one row as libjpeg should read it: grey samples, or flattened BGRX pixels.
// Returns the row itself when it can be read as it is. The first rows may come from `grey_rows`
// (see InspectForJpeg).
const std::uint8_t* RowForJpeg(const Picture& picture, std::int64_t y, const JpegContent& content,
                              const std::vector<std::uint8_t>& grey_rows, std::vector<std::uint8_t>& out);

} // namespace engine
