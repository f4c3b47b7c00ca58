// SPDX-License-Identifier: GPL-3.0-or-later
#include "framework/RadioButton.h"

#include "framework/CaptionLabel.h"

#include <array>

namespace fw {
namespace {

using namespace std::string_view_literals;
constexpr std::array kSettings{"Caption"sv, "Value"sv};

} // namespace

RadioButton::RadioButton() : Control(gtk_radio_button_new(nullptr))
{
    gtk_container_add(GTK_CONTAINER(Widget()), NewCaptionLabel());
}

std::string RadioButton::Caption() const { return gtk_label_get_text(CaptionLabelOf(Widget())); }

bool RadioButton::Value() const { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(Widget())); }

std::span<const std::string_view> RadioButton::OwnSettings() const { return kSettings; }

void RadioButton::Attached() { join_group(); }

// Joins the group of the radio buttons with the same parent. Each group has a hidden member that
// is selected while no visible one is, which GTK's groups need to show "none selected".
void RadioButton::join_group()
{
    auto owner = Owner();
    if (!owner)
        return;
    // Joining a group leaves a radio button unselected; its Value setting decides.
    gtk_radio_button_join_group(GTK_RADIO_BUTTON(Widget()), owner->RadioGroupAnchor(InitialParent()));
    if (BoolSetting("Value"))
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(Widget()), TRUE);
}

void RadioButton::SettingChanged(std::string_view name, const StoredValue& value)
{
    if (name == "Caption")
        SetCaption(Widget(), SettingAs<std::string>(value, name).c_str());
    else if (name == "Value") {
        if (SettingAs<bool>(value, name))
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(Widget()), TRUE);
        else if (Value() && Owner())
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(Owner()->RadioGroupAnchor(InitialParent())), TRUE);
    } else if (name == "InitialParent")
        join_group();
    else
        Control::SettingChanged(name, value);
}

} // namespace fw
