// SPDX-License-Identifier: GPL-3.0-or-later
// Long work off the event loop: the window goes on with its main loop meanwhile, keys and clicks
// on it are dropped rather than kept for later, and a close asked for meanwhile happens once the
// work is over.

#include "framework/Work.h"
#include "tests/support/Fixtures.h"
#include "tests/support/WindowFixture.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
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

// The bytes this process has read so far, from any file.
std::uint64_t bytes_read()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

// Closing the window while it opens a picture stops both of its decodes where they are, rather
// than waiting for them: together they read a small part of the file, where whole they would
// read it twice.
TEST_F(WindowFixture, CloseDuringAnOpenStopsBothDecodes)
{
    test::TempFolder folder;
    // 6000 × 6000 pixels of noise in a palette, stored without compression in chunks of 64 KiB.
    constexpr std::uint32_t kSide = 6000;
    std::vector<std::uint8_t> rows;
    rows.reserve(std::size_t{kSide + 1} * kSide);
    std::mt19937 random(11);
    for (std::uint32_t y = 0; y < kSide; ++y) {
        rows.push_back(4); // Paeth
        for (std::uint32_t x = 0; x < kSide; ++x)
            rows.push_back(static_cast<std::uint8_t>(random()));
    }
    uLongf stored_bytes = compressBound(static_cast<uLong>(rows.size()));
    std::vector<std::uint8_t> stored(stored_bytes);
    ASSERT_EQ(compress2(stored.data(), &stored_bytes, rows.data(), static_cast<uLong>(rows.size()), 0), Z_OK);
    stored.resize(stored_bytes);
    std::vector<std::uint8_t> header{0, 0, 0x17, 0x70, 0, 0, 0x17, 0x70, 8, 3, 0, 0, 0}, palette;
    for (int i = 0; i < 256; ++i)
        palette.insert(palette.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i), static_cast<std::uint8_t>(i * 7)});
    std::vector<std::uint8_t> file{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto add = [&](const std::vector<std::uint8_t>& chunk) { file.insert(file.end(), chunk.begin(), chunk.end()); };
    add(test::PngChunk("IHDR", header));
    add(test::PngChunk("PLTE", palette));
    for (std::size_t at = 0; at < stored.size(); at += 1 << 16)
        add(test::PngChunk("IDAT", {stored.begin() + static_cast<long>(at),
                                    stored.begin() + static_cast<long>(std::min(stored.size(), at + (1 << 16)))}));
    add(test::PngChunk("IEND", {}));
    const std::string path = folder / "large.png";
    test::WriteFile(path, file);

    gtk_window_present(window->GtkHandle());
    test::Pump();
    // Closed as the window manager closes it, once the open's work has begun.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window->GtkHandle()));
    g_idle_add(
        [](gpointer data) {
            put_delete(static_cast<GdkWindow*>(data));
            return G_SOURCE_REMOVE;
        },
        gdk_window);
    dialogs->ExpectOpen(path);
    const std::uint64_t before = bytes_read();
    window->PushButton3()->Press();
    const std::uint64_t read = bytes_read() - before;
    EXPECT_LT(read, file.size()) << "the decodes went on after the close (" << read << " bytes read of a file of " << file.size() << ")";
    EXPECT_FALSE(window->P) << "a picture opened by a closed window";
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
