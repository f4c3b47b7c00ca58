// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The one decoding operation behind FolderItem.OpenAsPicture, Picture.Open and the resource
// manager: it reads a BMP, PNG or TIFF file, chosen by the file's content, into a new picture.

#include "engine/codecs/DecodeOptions.h"
#include "engine/core/Picture.h"
#include "engine/core/PictureFormats.h"
#include "engine/core/Rows.h"

#include <string>
#include <string_view>

namespace engine {

// Throws engine::Error headed "Could not open “name”." with the cause in its detail. The picture and
// its rows go to the sink as they are read (or all at the end, from a decoder that can only make
// the picture whole), and it is returned. It carries the file's metadata, ready for a JPEG,
// unless the options say otherwise.
PicturePtr DecodePictureFile(const std::string& path, RowSink& sink, const DecodeOptions& options = {});
// The same into a sink that keeps every row, here.
PicturePtr DecodePictureFile(const std::string& path, const DecodeOptions& options = {});

// How many pages the file holds (see TiffPages): 1 for a file of another format, and for one
// that cannot be read.
int PagesOfFile(const std::string& path);

} // namespace engine
