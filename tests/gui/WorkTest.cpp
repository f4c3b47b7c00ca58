// SPDX-License-Identifier: GPL-3.0-or-later
// Long work off the event loop: the window goes on with its main loop meanwhile, keys and clicks
// on it are dropped rather than kept for later, and a close asked for meanwhile happens once the
// work is over.

#include "framework/Work.h"
#include "tests/support/WindowFixture.h"

#include <atomic>
#include <thread>

namespace {

using test::WindowFixture;

// Puts a key press and release of Return, for the window, in the display's event queue, as the
// X server would deliver them.
void put_return_key(GdkWindow* window)
{
    GdkDisplay* display = gdk_window_get_display(window);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_Return, &keys, &count);
    const guint16 keycode = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    g_free(keys);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(window));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = GDK_KEY_Return;
        event->key.hardware_keycode = keycode;
        gdk_event_set_device(event, keyboard);
        gdk_event_put(event);
        gdk_event_free(event);
    }
}

void put_delete(GdkWindow* window)
{
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(window));
    event->any.send_event = TRUE;
    gdk_event_put(event);
    gdk_event_free(event);
}

TEST_F(WindowFixture, WorkKeepsTheLoopRunningDropsKeysAndClosesTheWindowAfterwards)
{
    GdkWindow* toplevel = gtk_widget_get_window(GTK_WIDGET(window->GtkHandle()));
    gtk_window_present(window->GtkHandle());
    gtk_widget_grab_focus(window->PushButton3()->Widget());
    // Without work, Return on the focused "Open .PNG" opens its dialog.
    dialogs->ExpectOpen("");
    put_return_key(toplevel);
    ASSERT_TRUE(test::PumpUntil([&] { return dialogs->History().size() == 1; })) << "Return did not press the button";

    std::atomic<bool> release{false};
    int ticks = 0;
    {
        fw::Work<int> work([&] {
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 7;
        });
        // While it waits, the loop runs: this timer ticks, the key and the close arrive, and
        // only then is the work let go.
        put_return_key(toplevel);
        put_delete(toplevel);
        std::pair<int*, std::atomic<bool>*> state(&ticks, &release);
        const guint timer = g_timeout_add(
            10,
            +[](gpointer data) -> gboolean {
                auto& ticking = *static_cast<std::pair<int*, std::atomic<bool>*>*>(data);
                if (++*ticking.first == 20)
                    *ticking.second = true;
                return G_SOURCE_CONTINUE;
            },
            &state);
        EXPECT_EQ(work.Result(), 7);
        g_source_remove(timer);
        EXPECT_GE(ticks, 20);
        test::Pump();
        EXPECT_EQ(fw::Window::OpenWindows().size(), 1u) << "the window closed while work was in progress";
    }
    // The work is over: the close goes ahead, and the key was not kept for later.
    EXPECT_TRUE(test::PumpUntil([] { return fw::Window::OpenWindows().empty(); })) << "the close asked for was lost";
    EXPECT_EQ(dialogs->History().size(), 1u) << "a key pressed during the work opened a dialog";
    window.reset();
}

// Closing the window during work that can stop: the window leaves the screen at once, the work
// is cancelled (not waited for), and the window closes as soon as it has stopped.
TEST_F(WindowFixture, CloseDuringWorkHidesTheWindowAtOnceAndCancelsTheWork)
{
    GtkWidget* widget = GTK_WIDGET(window->GtkHandle());
    gtk_window_present(window->GtkHandle());
    test::Pump();
    std::atomic<bool> cancelled{false};
    bool visible_during_work = true;
    {
        fw::Work<int> work(
            [&] {
                while (!cancelled)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return 1;
            },
            [&] { cancelled = true; });
        put_delete(gtk_widget_get_window(widget));
        // Without the cancel the task would never end: Result() returning is the proof.
        EXPECT_EQ(work.Result(), 1);
        EXPECT_TRUE(work.Cancelled());
        visible_during_work = gtk_widget_get_visible(widget);
        EXPECT_EQ(fw::Window::OpenWindows().size(), 1u);
    }
    EXPECT_FALSE(visible_during_work) << "the window stayed on screen while its work stopped";
    EXPECT_TRUE(test::PumpUntil([] { return fw::Window::OpenWindows().empty(); })) << "the close asked for was lost";
    window.reset();
}

TEST(Work, HandsBackTheTasksErrorAndWaitsForItsTaskWhenItsResultIsNotTaken)
{
    fw::Work<void> failing([] { throw std::runtime_error("the file went away"); });
    EXPECT_THROW(
        {
            try {
                failing.Result();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "the file went away");
                throw;
            }
        },
        std::runtime_error);
    std::atomic<bool> finished{false};
    {
        fw::Work<void> untaken([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished = true;
        });
    }
    EXPECT_TRUE(finished);
}

} // namespace
