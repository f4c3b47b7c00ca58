// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A fixture that builds the program's real window, shown and laid out, with scripted dialogs.

#include "framework/Framework.h"
#include "tests/support/Gui.h"
#include "tests/support/ScriptedDialogs.h"
#include "window/Window1.h"

#include <gtest/gtest.h>

namespace test {

// Gives each test a fresh window, pumping events until it is laid out, and closes it afterwards.
class WindowFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The local static runs this once per process, however many tests use the fixture; the
        // commas keep the order.
        static const bool adjusted = (fw::Framework::RegisterClasses(), fw::Framework::ApplyGtk3Adjustments(), true);
        (void)adjusted;
        fw::Framework::InstallErrorHook();
        window = ::Window1();
        ASSERT_TRUE(PumpUntil([&] {
            GtkWidget* content = GTK_WIDGET(window->Content());
            return gtk_widget_get_mapped(content) && gtk_widget_get_allocated_width(content) == 1000;
        })) << "The window did not show.";
        Pump();
    }

    void TearDown() override
    {
        if (window)
            window->Close();
        window.reset();
        Pump();
    }

    // Built before SetUp and destroyed after TearDown, so a dialog raised while the window closes
    // still meets the script.
    ScopedDialogs dialogs;
    std::shared_ptr<korvantile::Window1> window;
};

} // namespace test
