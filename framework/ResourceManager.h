// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The program's resources: files in the "resources" folder beside the executable, read when the
// program asks for them by name.

#include "framework/EngineTypes.h"

#include <string>

namespace fw::ResourceManager {

// The picture stored under the name, or nothing when there is no such resource or it cannot be
// read or decoded (then one line on standard error says why); throws fw::Error when the name
// leaves the folder. On a screen of twice the density or more, a variant named "name@2x.ext" is
// read instead where one exists and can be decoded, with a pixel scale of 2.
PicturePtr GetPicture(const std::string& name);

// The largest number of device pixels per point among the display's monitors (GDK_SCALE).
int DisplayScale();

// The folder the resources are read from.
std::string Folder();
// Reads resources from another folder (for tests).
void SetFolder(std::string folder);

} // namespace fw::ResourceManager
