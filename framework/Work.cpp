// SPDX-License-Identifier: GPL-3.0-or-later
#include "framework/Work.h"

#include "framework/Window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace fw {
namespace {

int g_works = 0;                    // works in progress, on the event loop's thread
std::vector<GdkEvent*> g_close_requests; // kept until the last work is over

bool is_input(GdkEventType type)
{
    switch (type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_SCROLL:
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_UPDATE:
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL:
    case GDK_TOUCHPAD_SWIPE:
    case GDK_TOUCHPAD_PINCH:
        return true;
    default:
        return false;
    }
}

// Whether the event is for one of the program's windows (rather than a dialog).
bool for_program_window(const GdkEvent* event)
{
    if (!event->any.window)
        return false;
    GdkWindow* toplevel = gdk_window_get_toplevel(event->any.window);
    const auto windows = Window::OpenWindows();
    return std::any_of(windows.begin(), windows.end(), [&](const std::shared_ptr<Window>& window) {
        return gtk_widget_get_window(GTK_WIDGET(window->GtkHandle())) == toplevel;
    });
}

void while_working(GdkEvent* event, gpointer) noexcept
{
    if (for_program_window(event)) {
        if (is_input(event->type))
            return;
        if (event->type == GDK_DELETE) {
            g_close_requests.push_back(gdk_event_copy(event));
            return;
        }
    }
    gtk_main_do_event(event);
}

} // namespace

WorkInProgress::WorkInProgress()
{
    if (g_works++ == 0)
        gdk_event_handler_set(while_working, nullptr, nullptr);
}

WorkInProgress::~WorkInProgress()
{
    if (--g_works > 0)
        return;
    gdk_event_handler_set(+[](GdkEvent* event, gpointer) { gtk_main_do_event(event); }, nullptr, nullptr);
    // The windows asked to close meanwhile close now, once the handler that started the work has
    // returned.
    for (GdkEvent* request : std::exchange(g_close_requests, {}))
        g_idle_add_full(
            G_PRIORITY_HIGH_IDLE,
            +[](gpointer event) -> gboolean {
                gtk_main_do_event(static_cast<GdkEvent*>(event));
                return G_SOURCE_REMOVE;
            },
            request, +[](gpointer event) { gdk_event_free(static_cast<GdkEvent*>(event)); });
}

void WorkInProgress::WaitUntil(const std::function<bool()>& condition)
{
    while (!condition())
        g_main_context_iteration(nullptr, TRUE);
}

void WorkInProgress::Done() noexcept { g_main_context_wakeup(nullptr); }

} // namespace fw
