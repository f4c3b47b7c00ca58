// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The one decoding operation behind FolderItem.OpenAsPicture, Picture.Open and the resource
// manager: it reads a BMP, PNG or TIFF file, chosen by the file's content, into a new picture.

#include "engine/codecs/DecodeOptions.h"
#include "engine/core/Picture.h"
#include "engine/core/PictureFormats.h"

#include <string>
#include <string_view>

namespace fw {

class PictureArrival;

// Throws fw::Error headed "Could not open “name”." with the cause in its detail. Decoders that
// can tell hand the picture and its rows to the arrival, if any, as they read them. The picture
// carries the file's metadata, ready for a JPEG, unless the options say otherwise.
PicturePtr DecodePictureFile(const std::string& path, PictureArrival* arrival = nullptr, const DecodeOptions& options = {});

// How many pages the file holds (see TiffPages): 1 for a file of another format, and for one
// that cannot be read.
int PagesOfFile(const std::string& path);

} // namespace fw
