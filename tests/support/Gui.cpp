// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/Gui.h"

#include <chrono>

namespace test {

// Drives the GTK main loop from the calling test and turns a window's content into pixels the test
// can compare. Pump and PumpUntil step the default main context without blocking, which lets
// pending layout run before Render reads the content's allocated size. PixelAt then picks single
// values out of a surface such as Render returns.
void Pump()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

bool PumpUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

fw::SurfacePtr Render(const fw::Window& window)
{
    GtkWidget* content = GTK_WIDGET(window.Content());
    const int width = gtk_widget_get_allocated_width(content);
    const int height = gtk_widget_get_allocated_height(content);
    const int scale = gtk_widget_get_scale_factor(content);
    fw::SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale));
    // With the device scale set, the widget draws in points while the surface holds device pixels,
    // so 100 points at scale 2 fill 200 pixels.
    cairo_surface_set_device_scale(surface.get(), scale, scale);
    fw::CairoPtr cr(cairo_create(surface.get()));
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());
    gtk_widget_draw(content, cr.get());
    cairo_surface_flush(surface.get());
    return surface;
}

std::uint32_t PixelAt(cairo_surface_t* surface, int x, int y)
{
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    return reinterpret_cast<const std::uint32_t*>(data + y * stride)[x];
}

} // namespace test
