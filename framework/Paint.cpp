// SPDX-License-Identifier: GPL-3.0-or-later
#include "framework/Paint.h"

#include "framework/Runtime.h"

#include <memory>

namespace fw {
namespace {

// One exists for each connected paint function. The failing flag lasts from draw to draw, which is
// how a run of failures brings a single report.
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
        // The throw skipped the restore above, so this one balances the save. Nothing may leave
        // this function as an exception, since its caller is GTK's C code.
        cairo_restore(cr);
        if (!handler.failing)
            Runtime::ReportUnhandledLater(std::current_exception());
        handler.failing = true;
    }
    return FALSE; // children, if any, draw on top
}

// A weak reference to a widget, for threads other than the event loop's.
struct WeakWidget {
    explicit WeakWidget(GtkWidget* widget) { g_weak_ref_init(&ref, widget); }
    ~WeakWidget() { g_weak_ref_clear(&ref); }
    WeakWidget(const WeakWidget&) = delete;
    WeakWidget& operator=(const WeakWidget&) = delete;
    GWeakRef ref;
};

} // namespace

std::function<void()> RepaintLater(GtkWidget* widget)
{
    auto weak = std::make_shared<WeakWidget>(widget);
    return [weak] {
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            +[](gpointer data) -> gboolean {
                auto& target = **static_cast<std::shared_ptr<WeakWidget>*>(data);
                // The weak reference yields a strong one or null, so the widget cannot go away
                // between the test and the redraw request; the strong one is given back below.
                if (auto* alive = static_cast<GtkWidget*>(g_weak_ref_get(&target.ref))) {
                    gtk_widget_queue_draw(alive);
                    g_object_unref(alive);
                }
                return G_SOURCE_REMOVE;
            },
            new std::shared_ptr<WeakWidget>(weak), +[](gpointer data) { delete static_cast<std::shared_ptr<WeakWidget>*>(data); });
    };
}

void ConnectPaint(GtkWidget* widget, PaintFunction paint)
{
    // The signal connection owns the handler and deletes it when the closure is finalised.
    g_signal_connect_data(widget, "draw", G_CALLBACK(on_draw), new PaintHandler{std::move(paint)},
                          +[](gpointer data, GClosure*) { delete static_cast<PaintHandler*>(data); }, GConnectFlags{});
}

} // namespace fw
