// SPDX-License-Identifier: GPL-3.0-or-later
// The real start-up, as the process runs it: one window, the application object with its
// version, the command line ignored; closing the window ends the event loop with status 0.

#include "app/Startup.h"
#include "framework/Application.h"
#include "framework/Runtime.h"
#include "framework/Window.h"
#include "window/Window1.h"

#include <gtest/gtest.h>

namespace {

TEST(Startup, OpensOneWindowAndExitsWithZeroWhenItCloses)
{
    char program[] = "korvantile", junk[] = "--no-such-option", file[] = "picture.png";
    char* argv[] = {program, junk, file, nullptr};
    fw::Runtime::Init(3, argv, nullptr);
    fw::Runtime::RunInitialisers();

    bool checked = false;
    // Runs inside the event loop, once the window is up; closing the window must end the loop.
    g_timeout_add(200, +[](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        const auto windows = fw::Window::OpenWindows();
        EXPECT_EQ(windows.size(), 1u);
        auto window = std::dynamic_pointer_cast<korvantile::Window1>(fw::Window::ImplicitInstance("Window1.Window1"));
        EXPECT_TRUE(window);
        if (window) {
            EXPECT_EQ(window->Title(), "Korvantile");
            EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window->GtkHandle())));
            EXPECT_EQ(window->Controls().size(), 11u);
            gtk_window_close(window->GtkHandle());
        }
        return G_SOURCE_REMOVE;
    }, &checked);

    fw::Runtime::Run(_Main);
    fw::Runtime::RunFinalisers();

    EXPECT_TRUE(checked) << "the event loop ended before the window was checked";
    EXPECT_EQ(fw::Runtime::Exit(), 0);
    EXPECT_TRUE(fw::Window::OpenWindows().empty());
    auto app = fw::Application::Current();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->MajorVersion(), 1);
    EXPECT_EQ(app->MinorVersion(), 0);
    EXPECT_EQ(app->BugVersion(), 0);
    EXPECT_EQ(app->NonReleaseVersion(), 0);
    EXPECT_EQ(app->StageCode(), 0);
    EXPECT_EQ(app->LongVersion(), "");
    EXPECT_EQ(app->ShortVersion(), "");
    EXPECT_EQ(app->PackageInfo(), "");
    EXPECT_EQ(fw::Runtime::Arguments().size(), 3u) << "the runtime keeps the arguments untouched";
}

} // namespace
