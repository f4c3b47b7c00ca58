#pragma once
// The program's resources: files in the "resources" folder beside the executable, read when the
// program asks for them by name.

#include "framework/Picture.h"

#include <string>

namespace fw::ResourceManager {

// The picture stored under the name, or nothing when there is no such resource; throws
// fw::Error when the resource cannot be read or decoded, or the name leaves the folder.
PicturePtr GetPicture(const std::string& name);

// The folder the resources are read from.
std::string Folder();
// Reads resources from another folder (for tests).
void SetFolder(std::string folder);

} // namespace fw::ResourceManager
