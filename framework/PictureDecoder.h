#pragma once
// The one decoding operation behind FolderItem.OpenAsPicture, Picture.Open and the resource
// manager: it reads a BMP, PNG or TIFF file, chosen by the file's content, into a new picture.

#include "framework/Picture.h"

#include <string>

namespace fw {

// Throws fw::Error headed "Could not open “name”." with the cause in its detail.
PicturePtr DecodePictureFile(const std::string& path);

} // namespace fw
