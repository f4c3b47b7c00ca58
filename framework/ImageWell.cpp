// SPDX-License-Identifier: GPL-3.0-or-later
#include "framework/ImageWell.h"

#include "framework/Graphics.h"
#include "framework/Paint.h"

#include <algorithm>

namespace fw {

ImageWell::ImageWell() : Control(gtk_drawing_area_new())
{
    ConnectPaint(Widget(), [this](cairo_t* cr, double width, double height) { paint(cr, width, height); });
}

void ImageWell::SetImage(PicturePtr picture)
{
    m_image = std::move(picture);
    // Only queues a redraw; paint runs later and reads m_image then. A null picture empties the
    // well, as paint then draws nothing.
    gtk_widget_queue_draw(Widget());
}

void ImageWell::paint(cairo_t* cr, double width, double height) const
{
    if (!m_image)
        return;
    const auto image_width = static_cast<double>(m_image->Width());
    const auto image_height = static_cast<double>(m_image->Height());
    // A well shows a large picture whole, and a small one at its own size.
    const double scale = std::min(1.0, FitScale(image_width, image_height, width, height));
    // No repaint function is set on this context, so DrawPicture averages the picture within this
    // paint, whatever its size.
    Graphics g(cr, width, height);
    // Half the leftover space goes on each side: 400 × 300 in a 200 × 200 well scales by 0.5 to
    // 200 × 150, drawn at (0, 25).
    g.DrawPicture(*m_image, (width - image_width * scale) / 2, (height - image_height * scale) / 2,
                  image_width * scale, image_height * scale, 0, 0, image_width, image_height);
}

} // namespace fw
