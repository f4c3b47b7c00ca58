// SPDX-License-Identifier: GPL-3.0-or-later
#include "framework/PushButton.h"

#include "framework/CaptionLabel.h"
#include "framework/Runtime.h"

#include <array>

namespace fw {
namespace {

using namespace std::string_view_literals;
// ApplySetting-style names without a branch in SettingChanged, such as Cancel and MacButtonStyle,
// go on to Control::SettingChanged.
constexpr std::array kSettings{"Caption"sv, "Cancel"sv, "Default"sv, "MacButtonStyle"sv};

void on_clicked(GtkButton*, gpointer data) noexcept
{
    // GTK calls this from C code, which a C++ exception must not pass through; one that left this
    // noexcept function would end the program.
    try {
        // Holds the button for the whole call, so that an Action handler may drop the last other
        // reference to it.
        auto button = static_cast<PushButton*>(data)->shared_from_this();
        auto& self = static_cast<PushButton&>(*button);
        self.Action.Fire(self);
    } catch (...) {
        Runtime::ReportUnhandled(std::current_exception());
    }
}

} // namespace

PushButton::PushButton() : Control(gtk_button_new())
{
    GtkWidget* label = NewCaptionLabel();
    gtk_label_set_xalign(GTK_LABEL(label), 0.5f);
    gtk_container_add(GTK_CONTAINER(Widget()), label);
    g_signal_connect(Widget(), "clicked", G_CALLBACK(on_clicked), this);
}

std::string PushButton::Caption() const { return gtk_label_get_text(CaptionLabelOf(Widget())); }

// Emits "clicked", so the press goes through on_clicked and an error from Action is reported
// there, not thrown to the caller.
void PushButton::Press() { gtk_button_clicked(GTK_BUTTON(Widget())); }

std::span<const std::string_view> PushButton::OwnSettings() const { return kSettings; }

void PushButton::SettingChanged(std::string_view name, const StoredValue& value)
{
    if (name == "Caption")
        SetCaption(Widget(), SettingAs<std::string>(value, name).c_str());
    else if (name == "Default" && SettingAs<bool>(value, name)) {
        // GTK accepts a widget as its window's default only once it can be one, so this call comes
        // first.
        gtk_widget_set_can_default(Widget(), TRUE);
        gtk_widget_grab_default(Widget());
    } else
        Control::SettingChanged(name, value);
}

} // namespace fw
