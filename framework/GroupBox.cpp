// SPDX-License-Identifier: GPL-3.0-or-later
#include "framework/GroupBox.h"

#include <array>

namespace fw {
namespace {

using namespace std::string_view_literals;
constexpr std::array kSettings{"Caption"sv};

} // namespace

GroupBox::GroupBox() : Control(gtk_frame_new(nullptr)) {}

std::string GroupBox::Caption() const
{
    // GTK's own label is the one copy of the caption. It is null until a caption is set, and a
    // std::string must not be built from null.
    const char* label = gtk_frame_get_label(GTK_FRAME(Widget()));
    return label ? label : "";
}

std::span<const std::string_view> GroupBox::OwnSettings() const { return kSettings; }

void GroupBox::SettingChanged(std::string_view name, const StoredValue& value)
{
    // Names other than Caption go on to Control, which deals with the settings it knows.
    if (name == "Caption")
        gtk_frame_set_label(GTK_FRAME(Widget()), SettingAs<std::string>(value, name).c_str());
    else
        Control::SettingChanged(name, value);
}

} // namespace fw
