// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The graphics context of a paint: a Cairo context with the size of the area being painted.
// Paints happen on one thread, the event loop's.

#include "framework/EngineTypes.h"

#include <cairo.h>

#include <algorithm>
#include <functional>
#include <memory>

namespace fw {

// RAII handles for Cairo's contexts and surfaces.
struct CairoDestroy { void operator()(cairo_t* cr) const noexcept { cairo_destroy(cr); } };
struct CairoSurfaceDestroy { void operator()(cairo_surface_t* s) const noexcept { cairo_surface_destroy(s); } };
using CairoPtr = std::unique_ptr<cairo_t, CairoDestroy>;
using SurfacePtr = std::unique_ptr<cairo_surface_t, CairoSurfaceDestroy>;

// The one factor that scales a picture of width × height to fit an area: the smaller of the
// width ratio and the height ratio, so a small picture is enlarged too. In double precision,
// nothing rounded.
inline double FitScale(double width, double height, double area_width, double area_height)
{
    return std::min(area_width / width, area_height / height);
}

struct Rect {
    double Left = 0, Top = 0, Width = 0, Height = 0;
};

class Graphics {
public:
    Graphics(cairo_t* cr, double width, double height) : m_cr(cr), m_width(width), m_height(height) {}
    virtual ~Graphics() = default;
    Graphics(const Graphics&) = delete;
    Graphics& operator=(const Graphics&) = delete;

    virtual double Width() const { return m_width; }
    virtual double Height() const { return m_height; }

    // How to ask for another paint, from any thread. With one, a shared picture too large to
    // average within a paint (more than kAveragedWithinPaint source pixels) is averaged on a
    // thread of its own: until that is ready, paints show it sampled (one source pixel for each
    // device pixel), and then this is called, and the averaged view is kept for later paints.
    void SetRepaint(std::function<void()> repaint) { m_repaint = std::move(repaint); }
    static constexpr double kAveragedWithinPaint = 32e6;

    // Draws the source rectangle of the picture scaled into the destination rectangle. Reductions
    // average every source pixel that falls into a device pixel, so they do not alias; the
    // picture is resampled only where the context's clip needs it. Nothing is drawn for an empty
    // or non-finite rectangle. Throws fw::Error when Cairo cannot make its working surface.
    virtual void DrawPicture(const Picture& picture, double dest_x, double dest_y, double dest_width,
                             double dest_height, double source_x, double source_y, double source_width,
                             double source_height);

private:
    void paint_reduced(cairo_surface_t* surface, double x, double y, double left, double top, double width,
                       double height, double device_x, double device_y);
    cairo_t* m_cr;
    std::function<void()> m_repaint;
    double m_width;
    double m_height;
};

} // namespace fw
