// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Files named as a person reads their names, whatever bytes the file system holds, and the
// headlines that name them.

#include <string>

namespace engine {

// The file's name as a person reads it.
std::string DisplayNameOf(const std::string& path);
// The whole path, as readable text, for a message that must say which of many same-named files.
std::string DisplayPathOf(const std::string& path);

// The headlines of a failed open and a failed save: "Could not open “name”."
std::string OpenHeadlineOf(const std::string& path);
std::string SaveHeadlineOf(const std::string& path);

} // namespace engine
