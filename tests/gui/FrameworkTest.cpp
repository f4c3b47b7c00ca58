// SPDX-License-Identifier: GPL-3.0-or-later
// The framework's window machinery on its own: controls made by class name and found by name,
// implicit instances that live as long as their window is open, handlers bound to a window that
// do not keep it alive, and paints that fail.

#include "engine/core/Error.h"
#include "framework/Cast.h"
#include "framework/Dialogs.h"
#include "framework/Framework.h"
#include "framework/PushButton.h"
#include "framework/Window.h"
#include "tests/support/Gui.h"
#include "tests/support/ScriptedDialogs.h"

#include <gtest/gtest.h>

namespace {

class Probe : public fw::Window {
public:
    Probe() : fw::Window("Probe.Probe") {}
    void Pressed(fw::PushButton& sender) { presses.push_back(sender.Name()); }
    std::vector<std::string> presses;
};

TEST(WindowRegistry, MakesControlsByClassAndFindsThemByName)
{
    fw::Framework::RegisterClasses();
    auto window = std::make_shared<Probe>();
    window->Constructor();
    EXPECT_THROW(window->NewControl("NoSuchControl"), engine::Error);
    window->_AddControl(window->NewControl("PushButton"), "Go");
    window->_AddControl(window->NewControl("RadioButton"), "Choice");
    EXPECT_EQ(window->_ControlByName("Go")->ClassName(), "PushButton");
    EXPECT_EQ(window->_ControlByName("Choice")->ClassName(), "RadioButton");
    EXPECT_FALSE(window->_ControlByName("Missing"));
    EXPECT_THROW((fw::CastTo<fw::PushButton>(window->_ControlByName("Choice"), "Choice", "PushButton")), fw::CastError);
    EXPECT_THROW((fw::CastTo<fw::PushButton>(window->_ControlByName("Missing"), "Missing", "PushButton")), fw::NilObjectError);
    EXPECT_THROW(window->_ControlByName("Go")->ApplySetting("NoSuchSetting", true), engine::Error);
    EXPECT_THROW(window->_ControlByName("Go")->ApplySetting("Left", true), engine::Error) << "a position is a number";
    window->Close();
}

TEST(WindowRegistry, ImplicitInstanceLivesWhileItsWindowIsOpen)
{
    std::weak_ptr<fw::Window> weak;
    {
        auto window = std::make_shared<Probe>();
        window->Constructor();
        weak = window;
        EXPECT_EQ(fw::Window::ImplicitInstance("Probe.Probe"), window);
    }
    EXPECT_FALSE(weak.expired()) << "the framework keeps an open window alive";
    weak.lock()->Close();
    test::Pump();
    EXPECT_TRUE(weak.expired()) << "a closed window is released";
    EXPECT_FALSE(fw::Window::ImplicitInstance("Probe.Probe"));
}

TEST(WindowRegistry, BoundHandlerRunsOnItsWindowOnceAndDoesNotKeepItAlive)
{
    fw::Framework::RegisterClasses();
    auto window = std::make_shared<Probe>();
    window->Constructor();
    window->_AddControl(window->NewControl("PushButton"), "Go");
    auto button = fw::CastTo<fw::PushButton>(window->_ControlByName("Go"), "Go", "PushButton");
    button->Action.Attach(fw::BindToWindow(*window, &Probe::Pressed));
    button->Press();
    EXPECT_EQ(window->presses, std::vector<std::string>{"Go"});

    std::weak_ptr<fw::Window> weak = window;
    window->Close();
    window.reset();
    test::Pump();
    EXPECT_TRUE(weak.expired()) << "the button's handler must not keep the window alive";
    button->Action.Fire(*button); // the window has gone: nothing happens, nothing crashes
}

// The file dialogs offer a file whose extension is in any letter case, and only those; GTK's own
// filter does the matching.
TEST(FileDialogs, OfferFilesByExtensionInAnyLetterCase)
{
    const struct {
        const char* extension;
        const char* name;
        bool offered;
    } cases[] = {
        {"png", "IMG_0001.PNG", true}, {"png", "a.png", true},   {"png", "a.Png", true},
        {"png", "a.png.jpg", false},   {"png", "png", false},    {"png", "a.pngx", false},
        {"tiff", "SCAN.TIFF", true},   {"tiff", "a.tif", false}, {"jpg", "x.JpG", true},
        {"a*b", "x.a*b", true},        {"a*b", "x.aXb", false},  {"a?", "x.aB", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.extension) + " / " + c.name);
        auto filter = fw::GRef<GtkFileFilter>::Adopt(g_object_ref_sink(gtk_file_filter_new()));
        gtk_file_filter_add_pattern(filter.get(), fw::Dialogs::ExtensionPattern(c.extension).c_str());
        GtkFileFilterInfo info{};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = c.name;
        EXPECT_EQ(gtk_file_filter_filter(filter.get(), &info), c.offered);
    }
}

// A window whose paint cannot draw its picture (as when memory runs out mid-paint).
class FailingPaint : public fw::Window {
public:
    FailingPaint() : fw::Window("Probe.FailingPaint") {}
    bool IsEventImplemented(std::string_view event_name) const override { return event_name == "Paint"; }
    void Event_Paint(fw::Graphics&, const std::vector<fw::Rect>&) override
    {
        ++paints;
        if (fail)
            throw engine::Error("Could not draw the picture.", "There is not enough memory to draw it.");
    }
    int paints = 0;
    bool fail = true;
};

// A message cannot run inside a paint; it comes once the paint is over, and a paint that keeps
// failing brings one message, not one per redraw. The canvas and the image well paint through
// the same path as the window.
TEST(Paint, FailureIsReportedOnceAfterThePaint)
{
    test::ScopedDialogs dialogs;
    fw::Framework::InstallErrorHook();
    auto window = std::make_shared<FailingPaint>();
    window->Constructor();
    test::Render(*window);
    test::Render(*window);
    EXPECT_EQ(window->paints, 2);
    EXPECT_TRUE(dialogs->History().empty()) << "a message was shown inside the paint";

    dialogs->ExpectMessage();
    test::Pump();
    for (int i = 0; i < 3; ++i) {
        test::Render(*window);
        test::Pump();
    }
    dialogs->VerifyAllShown();
    ASSERT_EQ(dialogs->History().size(), 1u);
    EXPECT_EQ(dialogs->History()[0].headline, "Could not draw the picture.");
    EXPECT_EQ(dialogs->History()[0].detail, "There is not enough memory to draw it.");

    // Once a paint succeeds, a later failure is news again.
    window->fail = false;
    test::Render(*window);
    window->fail = true;
    dialogs->ExpectMessage();
    test::Render(*window);
    test::Pump();
    dialogs->VerifyAllShown();
    EXPECT_EQ(dialogs->History().size(), 2u);
    window->Close();
    test::Pump();
}

} // namespace
