// SPDX-License-Identifier: GPL-3.0-or-later
#include "framework/Control.h"

#include "framework/Paint.h"

#include <algorithm>
#include <array>

namespace fw {
namespace {

using namespace std::string_view_literals;

// Keeps a control's settings in a map by name and carries those that affect its GTK widget over to
// it. ApplySetting checks the name, stores the converted value, then rebuilds the font rule or
// calls the virtual SettingChanged, which reads related values back from the map. Settings can be
// applied before the control has a window, but Left and Top move the widget only once AttachTo has
// recorded the host. Painting also goes through that host, which is held weakly so that a control
// does not keep its window alive.
constexpr std::array kSharedSettings{
    "Name"sv,         "Index"sv,   "Left"sv,          "Top"sv,        "Width"sv,    "Height"sv,
    "LockLeft"sv,     "LockTop"sv, "LockRight"sv,     "LockBottom"sv, "TabIndex"sv, "TabPanelIndex"sv,
    "TabStop"sv,      "Enabled"sv, "Visible"sv,       "Transparent"sv, "Tooltip"sv, "AllowAutoDeactivate"sv,
    "InitialParent"sv,
};

constexpr std::array kFontSettings{"FontName"sv, "FontSize"sv, "FontUnit"sv, "Bold"sv, "Italic"sv, "Underline"sv};

bool contains(std::span<const std::string_view> names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

// Sinking turns the new widget's floating reference into one the control owns, so m_widget stays
// valid even when the widget leaves its container.
Control::Control(GtkWidget* widget) : m_widget(GRef<GtkWidget>::Adopt(GTK_WIDGET(g_object_ref_sink(widget))))
{
    // Connected first, so it clips and paints before the widget draws itself.
    ConnectPaint(widget, [this](cairo_t* cr, double, double) {
        auto owner = Owner();
        if (!owner)
            return;
        // The clip comes before the background, so the background cannot spill past the container
        // either.
        if (const std::string container = InitialParent(); !container.empty())
            owner->ClipToContainer(Widget(), cr, container);
        if (m_opaque)
            owner->PaintBackgroundUnder(Widget(), cr);
    });
}

Control::~Control()
{
    // The container holds a reference of its own, so dropping m_widget alone would leave the
    // widget in the window.
    if (m_widget)
        gtk_widget_destroy(m_widget.get());
}

void Control::ApplySetting(std::string_view name, const SettingValue& value)
{
    // Font names pass only for a control whose HasFont() is true, unless its OwnSettings() lists
    // them.
    const bool is_font = contains(kFontSettings, name) && HasFont();
    if (!contains(kSharedSettings, name) && !contains(OwnSettings(), name) && !is_font)
        ThrowUnknownSetting(ClassName(), name);
    auto stored = ToStored(value);
    if (name == "Name")
        m_name = SettingAs<std::string>(stored, name);
    auto& slot = m_settings[std::string(name)];
    // Stored before it takes effect, because apply_font and SettingChanged read the map and not
    // just this value.
    slot = std::move(stored);
    if (is_font)
        apply_font();
    else
        SettingChanged(name, slot);
}

const StoredValue* Control::SettingValueOf(std::string_view name) const
{
    auto it = m_settings.find(name);
    // The pointer leads into the map: entries are never erased, but a later ApplySetting of the
    // same name changes the value behind it.
    return it == m_settings.end() ? nullptr : &it->second;
}

std::int64_t Control::IntSetting(std::string_view name, std::int64_t otherwise) const
{
    const StoredValue* value = SettingValueOf(name);
    return value ? SettingAs<std::int64_t>(*value, name) : otherwise;
}

bool Control::BoolSetting(std::string_view name, bool otherwise) const
{
    const StoredValue* value = SettingValueOf(name);
    return value ? SettingAs<bool>(*value, name) : otherwise;
}

std::string Control::InitialParent() const
{
    const StoredValue* value = SettingValueOf("InitialParent");
    return value ? SettingAs<std::string>(*value, "InitialParent") : std::string();
}

bool Control::TakesFocus() const
{
    return Visible() && BoolSetting("Enabled", true) && BoolSetting("TabStop", true) &&
           gtk_widget_get_can_focus(Widget());
}

void Control::AttachTo(std::weak_ptr<ControlHost> host, std::string name)
{
    m_owner = std::move(host);
    m_name = std::move(name);
    if (auto owner = Owner())
        gtk_fixed_put(owner->Content(), Widget(), 0, 0);
    if (Visible())
        gtk_widget_show_all(Widget());
    Attached();
}

void Control::SettingChanged(std::string_view name, const StoredValue& value)
{
    GtkWidget* widget = Widget();
    auto owner = Owner();
    // Moving and sizing need both numbers, so the other one comes from the map: Left 20 with no
    // Top moves to 20, 0, and Width 80 with no Height requests 80 by -1, where -1 leaves the
    // height to GTK.
    if ((name == "Left" || name == "Top") && owner)
        gtk_fixed_move(owner->Content(), widget, static_cast<int>(Left()), static_cast<int>(Top()));
    else if (name == "Width" || name == "Height")
        gtk_widget_set_size_request(widget, static_cast<int>(IntSetting("Width", -1)),
                                    static_cast<int>(IntSetting("Height", -1)));
    else if (name == "Enabled")
        gtk_widget_set_sensitive(widget, SettingAs<bool>(value, name));
    else if (name == "Visible") {
        const bool visible = SettingAs<bool>(value, name);
        visible ? gtk_widget_show_all(widget) : gtk_widget_hide(widget);
        // A control that is never shown is only there for the program; screen readers pass it over.
        AtkObject* accessible = gtk_widget_get_accessible(widget);
        // The role is saved on the first hide only; a second Visible = false would otherwise save
        // the redundant role as the one to give back.
        if (!visible && m_shown_role == ATK_ROLE_INVALID) {
            m_shown_role = atk_object_get_role(accessible);
            atk_object_set_role(accessible, ATK_ROLE_REDUNDANT_OBJECT);
        } else if (visible && m_shown_role != ATK_ROLE_INVALID) {
            atk_object_set_role(accessible, std::exchange(m_shown_role, ATK_ROLE_INVALID));
        }
    }
    else if (name == "Transparent") {
        m_opaque = !SettingAs<bool>(value, name);
        gtk_widget_queue_draw(widget);
    } else if (name == "Tooltip") {
        const auto& text = SettingAs<std::string>(value, name);
        // A null text removes the tooltip.
        gtk_widget_set_tooltip_text(widget, text.empty() ? nullptr : text.c_str());
    }
}

void Control::SetAccessibleName(const std::string& name)
{
    atk_object_set_name(gtk_widget_get_accessible(Widget()), name.c_str());
}

// "System" at size 0 is the desktop's own font; anything else is applied to the control alone.
void Control::apply_font()
{
    // The rule is rebuilt from all the font settings in the map, so Bold followed by FontSize 12
    // gives both bold text and a size of 12pt.
    std::string css;
    if (const StoredValue* name = SettingValueOf("FontName"); name && SettingAs<std::string>(*name, "FontName") != "System")
        css += "font-family: \"" + SettingAs<std::string>(*name, "FontName") + "\";";
    if (std::int64_t size = IntSetting("FontSize"); size > 0)
        css += "font-size: " + std::to_string(size) + (IntSetting("FontUnit") == 1 ? "px;" : "pt;");
    if (BoolSetting("Bold"))
        css += "font-weight: bold;";
    if (BoolSetting("Italic"))
        css += "font-style: italic;";
    if (BoolSetting("Underline"))
        css += "text-decoration-line: underline;";
    if (css.empty())
        return;
    auto provider = GRef<GtkCssProvider>::Adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), ("* {" + css + "}").c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(Widget()), GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

} // namespace fw
