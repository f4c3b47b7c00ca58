// SPDX-License-Identifier: GPL-3.0-or-later
#include "framework/Canvas.h"

#include "framework/Graphics.h"
#include "framework/Paint.h"

#include <array>

namespace fw {
namespace {

using namespace std::string_view_literals;
constexpr std::array kSettings{"AllowFocusRing"sv, "AllowFocus"sv, "AllowTabs"sv, "DoubleBuffer"sv};

} // namespace

Canvas::Canvas() : Control(gtk_drawing_area_new())
{
    gtk_widget_set_can_focus(Widget(), FALSE);
    ConnectPaint(Widget(), [this](cairo_t* cr, double width, double height) { paint(cr, width, height); });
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

void Canvas::paint(cairo_t* cr, double width, double height) const
{
    if (!m_backdrop)
        return;
    Graphics g(cr, width, height);
    // At its natural size: artwork for dense screens covers one point with several pixels.
    const auto picture_width = static_cast<double>(m_backdrop->Width());
    const auto picture_height = static_cast<double>(m_backdrop->Height());
    const double scale = m_backdrop->PixelScale();
    g.DrawPicture(*m_backdrop, 0, 0, picture_width / scale, picture_height / scale, 0, 0, picture_width, picture_height);
}

} // namespace fw
