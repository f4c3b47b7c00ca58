// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The graphics context of a paint: a Cairo context with the size of the area being painted.

#include "engine/Picture.h"

#include <cairo.h>

#include <algorithm>

namespace fw {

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

    // Draws the source rectangle of the picture scaled into the destination rectangle. Reductions
    // average every source pixel that falls into a device pixel, so they do not alias; the
    // picture is resampled only where the context's clip needs it. Nothing is drawn for an empty
    // or non-finite rectangle. Throws fw::Error when Cairo cannot make its working surface.
    virtual void DrawPicture(const Picture& picture, double dest_x, double dest_y, double dest_width,
                             double dest_height, double source_x, double source_y, double source_width,
                             double source_height);

private:
    cairo_t* m_cr;
    double m_width;
    double m_height;
};

} // namespace fw
