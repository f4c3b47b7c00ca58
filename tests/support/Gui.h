// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Helpers for tests that build real windows under a display.

#include "framework/Window.h"

#include <functional>

namespace test {

// Runs the main loop until nothing is pending.
void Pump();
// Runs the main loop until the condition holds; false when it still does not after a few seconds.
bool PumpUntil(const std::function<bool()>& condition);
// Draws the window's content, controls included, into a new image surface of its size in device
// pixels (twice its size in points on a screen of scale 2).
fw::SurfacePtr Render(const fw::Window& window);
// The colour of one pixel of an image surface, as 0xAARRGGBB.
std::uint32_t PixelAt(cairo_surface_t* surface, int x, int y);

} // namespace test
