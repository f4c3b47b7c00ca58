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
std::vector<WorkInProgress*> g_in_progress;
std::vector<GdkEvent*> g_close_requests; // kept until the last work is over

// The program window that the event is for, or none (a dialog's).
std::shared_ptr<Window> program_window_of(const GdkEvent* event)
{
    if (!event->any.window)
        return nullptr;
    GdkWindow* toplevel = gdk_window_get_toplevel(event->any.window);
    for (const auto& window : Window::OpenWindows())
        if (gtk_widget_get_window(GTK_WIDGET(window->GtkHandle())) == toplevel)
            return window;
    return nullptr;
}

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

void while_working(GdkEvent* event, gpointer) noexcept
{
    if (const auto window = program_window_of(event)) {
        if (is_input(event->type))
            return;
        if (event->type == GDK_DELETE) {
            // Seen to close at once; the work that can stop does, and the window closes once the
            // last work is over.
            gtk_widget_hide(GTK_WIDGET(window->GtkHandle()));
            gdk_display_flush(gdk_window_get_display(event->any.window));
            g_close_requests.push_back(gdk_event_copy(event));
            CancelAllWork();
            return;
        }
    }
    gtk_main_do_event(event);
}

} // namespace

void CancelAllWork() noexcept
{
    for (WorkInProgress* work : g_in_progress) {
        if (work->m_cancelled || !work->m_cancel)
            continue;
        work->m_cancelled = true;
        try {
            work->m_cancel();
        } catch (...) {
            // a cancel that fails leaves the work to end by itself
        }
    }
}

WorkInProgress::WorkInProgress(std::function<void()> cancel) : m_cancel(std::move(cancel))
{
    g_in_progress.push_back(this);
    if (g_works++ == 0)
        gdk_event_handler_set(while_working, nullptr, nullptr);
    // A window already asked to close: the work stops at once.
    if (!g_close_requests.empty())
        CancelAllWork();
}

WorkInProgress::~WorkInProgress()
{
    g_in_progress.erase(std::find(g_in_progress.begin(), g_in_progress.end(), this));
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
