// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/core/FileNames.h"

#include "engine/core/Handles.h"
#include "engine/core/Translation.h"

namespace engine {

// Turns paths into readable UTF-8 through GLib, whose newly allocated strings are copied into the
// result before their handle frees them; the headlines put only the base name into a translated
// sentence.
std::string DisplayNameOf(const std::string& path)
{
    GCharPtr name(g_filename_display_basename(path.c_str()));
    return name.get();
}

std::string DisplayPathOf(const std::string& path)
{
    GCharPtr name(g_filename_display_name(path.c_str()));
    return name.get();
}

std::string OpenHeadlineOf(const std::string& path) { return Format(Tr("Could not open “{0}”."), {DisplayNameOf(path)}); }

std::string SaveHeadlineOf(const std::string& path) { return Format(Tr("Could not save “{0}”."), {DisplayNameOf(path)}); }

} // namespace engine
