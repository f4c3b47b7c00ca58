// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// RAII for GLib's strings, which the engine gets from GLib's file-name functions (the toolkit's
// objects have their handles in framework/ObjectHandles.h, Cairo's go with the paint).

#include <glib.h>
#include <memory>

namespace engine {

struct GFree { void operator()(void* p) const noexcept { g_free(p); } };

using GCharPtr = std::unique_ptr<gchar, GFree>;

} // namespace engine
