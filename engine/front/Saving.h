// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Pictures saved as JPEG files while they arrive: safely into a file of their own, or as they
// are onto an open file.

#include "engine/core/PictureArrival.h"
#include "engine/core/PictureFormats.h"
#include "engine/front/FileReference.h"
#include "engine/front/SafeFile.h"

#include <string>

namespace engine {

// Saves a picture while it is still being decoded, as Picture.Save saves a whole one: each row
// is encoded as soon as it has arrived. A decode that fails, even after its last row, throws its
// own error ("Could not open “name”.") and no file is touched. The arrival may have been made
// with either kind of reader. With Existing::kKept, a file at the path is left as it is
// (FileExistsError). With `like`, the JPEG gets those times and permissions (see WriteFileSafely).
void SaveArrivingPicture(PictureArrival& arrival, const FileReference& file, int format, int quality,
                         Existing existing = Existing::kReplaced, JpegCoding coding = {}, const SourceAttributes* like = nullptr);

// Saves the picture as Picture.Save does, its rows taken from `rows` as they come: the saving stops
// between rows once `rows` is cancelled (a window closing during the save of a whole picture, see
// WholePictureSource).
void SavePictureRows(const Picture& picture, RowSource& rows, const FileReference& file, int format, int quality);

// Encodes the arriving picture as SaveArrivingPicture does and writes the JPEG to an open file
// (standard output, say) as it is: not safely, for it cannot be replaced. Throws engine::Error headed
// `headline` when the decode, the encoding or the writing fails.
void WriteArrivingPicture(PictureArrival& arrival, int fd, const std::string& headline, int quality, JpegCoding coding = {});

} // namespace engine
