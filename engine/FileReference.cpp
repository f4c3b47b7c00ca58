// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/FileReference.h"

#include "engine/Handles.h"

namespace fw {

// Turns file system paths into valid UTF-8 for display through GLib; bytes that don't convert are
// replaced, so the result may not open the file.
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

} // namespace fw
