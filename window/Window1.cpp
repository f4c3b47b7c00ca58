// SPDX-License-Identifier: GPL-3.0-or-later
#include "window/Window1.h"

#include "framework/Cast.h"
#include "framework/EngineTypes.h"
#include "window/ControlTable.h"
#include "window/jpgicon1.h"

#include <algorithm>
#include <array>

namespace korvantile {
namespace {

using ActionHandler = void (Window1::*)(fw::PushButton&);

// Pairs a control's name with the Window1 method that create_control attaches to that control's
// Action.
struct Wiring {
    std::string_view Source;
    ActionHandler Handler;
};

// The press event of each push button and the method that serves it.
constexpr std::array kActionWiring{
    Wiring{"PushButton1", &Window1::PushButton1_Action},
    Wiring{"PushButton2", &Window1::PushButton2_Action},
    Wiring{"PushButton3", &Window1::PushButton3_Action},
    Wiring{"PushButton4", &Window1::PushButton4_Action},
};
// ClassOf returns an empty view for an unknown name, so a misspelt Source stops the build as
// surely as one naming another class. The reverse is not checked: a push button without a row here
// is created with no handler.
static_assert(std::ranges::all_of(kActionWiring, [](const Wiring& w) { return ClassOf(w.Source) == "PushButton"; }),
              "every press handler is wired to a push button");

// Applies a table in its own order, replacing a value where kExceptions has a row for this control
// and setting. An exception takes effect only if its setting is in a table applied to that
// control; it never adds one. For example, the shared table's Visible is true, but ImageWell1
// receives false.
template <std::size_t N>
void apply_all(fw::Control& control, const std::array<Setting, N>& settings)
{
    for (const Setting& setting : settings) {
        // The first match wins, so a second exception for the same control and setting would be
        // ignored.
        auto exception = std::find_if(kExceptions.begin(), kExceptions.end(), [&](const SettingException& e) {
            return e.Control == control.Name() && e.Replacement.Name == setting.Name;
        });
        control.ApplySetting(setting.Name, exception != kExceptions.end() ? exception->Replacement.Value : setting.Value);
    }
}

void apply_settings(fw::Control& control, const ControlRow& row)
{
    // The name goes in before any table because apply_all finds exceptions through control.Name().
    control.ApplySetting("Name", row.Name);
    control.ApplySetting("InitialParent", row.Parent);
    apply_all(control, kSharedSettings);
    control.ApplySetting("Left", row.Left);
    control.ApplySetting("Top", row.Top);
    control.ApplySetting("Width", row.Width);
    control.ApplySetting("Height", row.Height);
    control.ApplySetting("TabIndex", row.TabIndex);
    // ImageWell1 and Canvas1 have empty captions, so they are never sent this setting.
    if (!row.Caption.empty())
        control.ApplySetting("Caption", row.Caption);
    if (row.Class == "PushButton" || row.Class == "GroupBox" || row.Class == "RadioButton")
        apply_all(control, kFontSettings);
    // These come after the shared settings, so a name in both tables is applied twice and the
    // later value is the last one sent, as with Transparent on a canvas. An image well has no
    // table of its own.
    if (row.Class == "PushButton")
        apply_all(control, kPushButtonSettings);
    else if (row.Class == "RadioButton")
        apply_all(control, kRadioButtonSettings);
    else if (row.Class == "Canvas")
        apply_all(control, kCanvasSettings);
}

} // namespace

Window1::Window1() : fw::Window("Window1.Window1") {}

bool Window1::IsEventImplemented(std::string_view event_name) const
{
    // The names are compared exactly, and each stands for an override in this class:
    // CreateControls, Layout and Event_Paint.
    return event_name == "CreateControls" || event_name == "Layout" || event_name == "Paint";
}

void Window1::Layout()
{
    for (const Setting& setting : kWindowSettings)
        ApplySetting(setting.Name, setting.Value);
}

void Window1::CreateControls() { _CreateControls0(); }

void Window1::_CreateControls0()
{
    // Table order matters: GroupBox1 comes before the radio buttons that name it as their parent.
    for (const ControlRow& row : kControls)
        create_control(row);
}

// Builds one control from its row: create and register it, check it, apply its settings, then
// attach its handler. Registration comes first because the later steps look the control up by
// name.
void Window1::create_control(const ControlRow& row)
{
    const std::string name(row.Name);
    _AddControl(NewControl(row.Class), name);

    if (row.Class == "Canvas")
        fw::CastTo<fw::Canvas>(_ControlByName(name), name, "Canvas")->SetBackdrop(jpgicon1());

    auto created = _ControlByName(name);
    if (!created)
        throw fw::NilObjectError("The control “" + name + "”");
    // Stops a mismatched control before settings meant for another class reach it.
    if (created->ClassName() != row.Class)
        throw fw::CastError(name, std::string(row.Class));
    apply_settings(*created, row);
    for (const AccessibleName& spoken : kAccessibleNames)
        if (spoken.Control == row.Name)
            created->SetAccessibleName(std::string(spoken.Name));

    // Controls other than push buttons find no row here and are left without a press handler.
    auto wiring = std::find_if(kActionWiring.begin(), kActionWiring.end(), [&](const Wiring& w) { return w.Source == row.Name; });
    if (wiring != kActionWiring.end())
        fw::CastTo<fw::PushButton>(_ControlByName(name), name, "PushButton")
            ->Action.Attach(fw::BindToWindow(*this, wiring->Handler));
}

template <class T>
std::shared_ptr<T> Window1::control(const char* name, const char* class_name) const
{
    // Looked up afresh on each call; no control pointer is kept in a member.
    return fw::CastTo<T>(_ControlByName(name), name, class_name);
}

std::shared_ptr<fw::PushButton> Window1::PushButton1() const { return control<fw::PushButton>(ControlNamed("PushButton1", "PushButton"), "PushButton"); }
std::shared_ptr<fw::PushButton> Window1::PushButton2() const { return control<fw::PushButton>(ControlNamed("PushButton2", "PushButton"), "PushButton"); }
std::shared_ptr<fw::ImageWell> Window1::ImageWell1() const { return control<fw::ImageWell>(ControlNamed("ImageWell1", "ImageWell"), "ImageWell"); }
std::shared_ptr<fw::PushButton> Window1::PushButton3() const { return control<fw::PushButton>(ControlNamed("PushButton3", "PushButton"), "PushButton"); }
std::shared_ptr<fw::GroupBox> Window1::GroupBox1() const { return control<fw::GroupBox>(ControlNamed("GroupBox1", "GroupBox"), "GroupBox"); }
std::shared_ptr<fw::RadioButton> Window1::RadioButton1() const { return control<fw::RadioButton>(ControlNamed("RadioButton1", "RadioButton"), "RadioButton"); }
std::shared_ptr<fw::RadioButton> Window1::RadioButton2() const { return control<fw::RadioButton>(ControlNamed("RadioButton2", "RadioButton"), "RadioButton"); }
std::shared_ptr<fw::RadioButton> Window1::RadioButton3() const { return control<fw::RadioButton>(ControlNamed("RadioButton3", "RadioButton"), "RadioButton"); }
std::shared_ptr<fw::RadioButton> Window1::RadioButton5() const { return control<fw::RadioButton>(ControlNamed("RadioButton5", "RadioButton"), "RadioButton"); }
std::shared_ptr<fw::Canvas> Window1::Canvas1() const { return control<fw::Canvas>(ControlNamed("Canvas1", "Canvas"), "Canvas"); }
std::shared_ptr<fw::PushButton> Window1::PushButton4() const { return control<fw::PushButton>(ControlNamed("PushButton4", "PushButton"), "PushButton"); }

} // namespace korvantile

std::shared_ptr<korvantile::Window1> Window1()
{
    // The key must equal the string that Window1's constructor passes to fw::Window.
    if (auto existing = fw::Window::ImplicitInstance("Window1.Window1"))
        return fw::CastTo<korvantile::Window1>(existing, "Window1.Window1", "Window1");
    auto window = std::make_shared<korvantile::Window1>();
    // A separate call on the finished object, since a base class's C++ constructor cannot reach
    // overrides such as Layout and CreateControls.
    window->Constructor();
    return window;
}
