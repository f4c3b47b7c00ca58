// SPDX-License-Identifier: GPL-3.0-or-later
#include "framework/Paint.h"

#include "framework/Runtime.h"

namespace fw {
namespace {

struct PaintHandler {
    PaintFunction paint;
    bool failing = false;
};

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) noexcept
{
    auto& handler = *static_cast<PaintHandler*>(data);
    try {
        cairo_save(cr);
        handler.paint(cr, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
        cairo_restore(cr);
        handler.failing = false;
    } catch (...) {
        cairo_restore(cr);
        if (!handler.failing)
            Runtime::ReportUnhandledLater(std::current_exception());
        handler.failing = true;
    }
    return FALSE; // children, if any, draw on top
}

} // namespace

void ConnectPaint(GtkWidget* widget, PaintFunction paint)
{
    g_signal_connect_data(widget, "draw", G_CALLBACK(on_draw), new PaintHandler{std::move(paint)},
                          +[](gpointer data, GClosure*) { delete static_cast<PaintHandler*>(data); }, GConnectFlags{});
}

} // namespace fw
