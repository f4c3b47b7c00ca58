// The framework's window machinery on its own: controls made by class name and found by name,
// implicit instances that live as long as their window is open, and handlers bound to a window
// that do not keep it alive.

#include "framework/Error.h"
#include "framework/Framework.h"
#include "framework/PushButton.h"
#include "framework/Window.h"
#include "tests/support/Gui.h"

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
    EXPECT_THROW(window->NewControl("NoSuchControl"), fw::Error);
    window->_AddControl(window->NewControl("PushButton"), "Go");
    window->_AddControl(window->NewControl("RadioButton"), "Choice");
    EXPECT_EQ(window->_ControlByName("Go")->ClassName(), "PushButton");
    EXPECT_EQ(window->_ControlByName("Choice")->ClassName(), "RadioButton");
    EXPECT_FALSE(window->_ControlByName("Missing"));
    EXPECT_THROW((fw::CastTo<fw::PushButton>(window->_ControlByName("Choice"), "Choice", "PushButton")), fw::CastError);
    EXPECT_THROW((fw::CastTo<fw::PushButton>(window->_ControlByName("Missing"), "Missing", "PushButton")), fw::NilObjectError);
    EXPECT_THROW(window->_ControlByName("Go")->ApplySetting("NoSuchSetting", true), fw::Error);
    EXPECT_THROW(window->_ControlByName("Go")->ApplySetting("Left", true), fw::Error) << "a position is a number";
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

} // namespace
