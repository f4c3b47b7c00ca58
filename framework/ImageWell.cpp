#include "framework/ImageWell.h"

#include "framework/Graphics.h"
#include "framework/Runtime.h"

#include <algorithm>

namespace fw {

ImageWell::ImageWell() : Control(gtk_drawing_area_new())
{
    g_signal_connect(Widget(), "draw", G_CALLBACK(on_draw), this);
}

void ImageWell::SetImage(PicturePtr picture)
{
    m_image = std::move(picture);
    gtk_widget_queue_draw(Widget());
}

gboolean ImageWell::on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) noexcept
{
    try {
        const auto& image = static_cast<ImageWell*>(data)->m_image;
        if (image) {
            const double width = gtk_widget_get_allocated_width(widget);
            const double height = gtk_widget_get_allocated_height(widget);
            const auto image_width = static_cast<double>(image->Width());
            const auto image_height = static_cast<double>(image->Height());
            const double scale = std::min({1.0, width / image_width, height / image_height});
            Graphics g(cr, width, height);
            g.DrawPicture(*image, (width - image_width * scale) / 2, (height - image_height * scale) / 2,
                          image_width * scale, image_height * scale, 0, 0, image_width, image_height);
        }
    } catch (...) {
        Runtime::ReportUnhandled(std::current_exception());
    }
    return FALSE;
}

} // namespace fw
