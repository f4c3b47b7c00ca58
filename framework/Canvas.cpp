#include "framework/Canvas.h"

#include "framework/Graphics.h"
#include "framework/Runtime.h"

#include <array>

namespace fw {
namespace {

using namespace std::string_view_literals;
constexpr std::array kSettings{"AllowFocusRing"sv, "AllowFocus"sv, "AllowTabs"sv, "DoubleBuffer"sv};

} // namespace

Canvas::Canvas() : Control(gtk_drawing_area_new())
{
    gtk_widget_set_can_focus(Widget(), FALSE);
    g_signal_connect(Widget(), "draw", G_CALLBACK(on_draw), this);
}

void Canvas::SetBackdrop(PicturePtr picture)
{
    m_backdrop = std::move(picture);
    // A canvas showing a picture is an image to a screen reader; an empty one is just an area.
    atk_object_set_role(gtk_widget_get_accessible(Widget()), m_backdrop ? ATK_ROLE_IMAGE : ATK_ROLE_DRAWING_AREA);
    gtk_widget_queue_draw(Widget());
}

std::span<const std::string_view> Canvas::OwnSettings() const { return kSettings; }

void Canvas::SettingChanged(std::string_view name, const StoredValue& value)
{
    if (name == "AllowFocus")
        gtk_widget_set_can_focus(Widget(), SettingAs<bool>(value, name));
    else
        Control::SettingChanged(name, value);
}

gboolean Canvas::on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) noexcept
{
    try {
        const auto& backdrop = static_cast<Canvas*>(data)->m_backdrop;
        if (backdrop) {
            Graphics g(cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
            // At its natural size: artwork for dense screens covers one point with several pixels.
            const auto width = static_cast<double>(backdrop->Width());
            const auto height = static_cast<double>(backdrop->Height());
            const double scale = backdrop->PixelScale();
            g.DrawPicture(*backdrop, 0, 0, width / scale, height / scale, 0, 0, width, height);
        }
    } catch (...) {
        Runtime::ReportUnhandled(std::current_exception());
    }
    return FALSE;
}

} // namespace fw
