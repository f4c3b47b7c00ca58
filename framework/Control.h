// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The base of every control: a GTK widget placed at a fixed position in its window's content
// area, with settings given by name.

#include "framework/ObjectHandles.h"
#include "framework/ControlHost.h"
#include "framework/Setting.h"

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <span>
#include <string>

namespace fw {

class Control : public std::enable_shared_from_this<Control> {
public:
    virtual ~Control();
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    // The class name, as a program names it when it asks its window for a new control.
    virtual std::string_view ClassName() const = 0;

    // Applies one setting; throws fw::Error for a name this kind of control does not have or a
    // value of the wrong kind.
    void ApplySetting(std::string_view name, const SettingValue& value);
    // The value a setting was given, or nothing when it was never set.
    const StoredValue* SettingValueOf(std::string_view name) const;

    const std::string& Name() const noexcept { return m_name; }
    std::int64_t Left() const { return IntSetting("Left"); }
    std::int64_t Top() const { return IntSetting("Top"); }
    std::int64_t Width() const { return IntSetting("Width"); }
    std::int64_t Height() const { return IntSetting("Height"); }
    std::int64_t TabIndex() const { return IntSetting("TabIndex"); }
    bool Visible() const { return BoolSetting("Visible", true); }
    std::string InitialParent() const;
    // Whether the keyboard focus can land on the control.
    virtual bool TakesFocus() const;

    GtkWidget* Widget() const noexcept { return m_widget.get(); }
    // The name a screen reader announces for the control, for controls that show no caption.
    void SetAccessibleName(const std::string& name);
    // The window the control was added to; nothing before that or after the window has gone.
    std::shared_ptr<ControlHost> Owner() const { return m_owner.lock(); }

protected:
    // Adopts a newly made widget; the control holds it for its whole life.
    explicit Control(GtkWidget* widget);

    // The settings this kind of control adds to the ones every control has.
    virtual std::span<const std::string_view> OwnSettings() const { return {}; }
    // Makes a setting take effect on the widget; the value is stored already.
    virtual void SettingChanged(std::string_view name, const StoredValue& value);
    // Runs once the control is in its window.
    virtual void Attached() {}
    // Whether the control shows text, and so has font settings.
    virtual bool HasFont() const { return false; }

    std::int64_t IntSetting(std::string_view name, std::int64_t otherwise = 0) const;
    bool BoolSetting(std::string_view name, bool otherwise = false) const;

private:
    friend class Window;
    void AttachTo(std::weak_ptr<ControlHost> host, std::string name);
    void apply_font();

    GRef<GtkWidget> m_widget;
    std::weak_ptr<ControlHost> m_owner;
    AtkRole m_shown_role = ATK_ROLE_INVALID; // the role to give back when a hidden control is shown
    std::string m_name;
    std::map<std::string, StoredValue, std::less<>> m_settings;
    bool m_opaque = false; // paints the window's background under itself before drawing
};

using ControlPtr = std::shared_ptr<Control>;

} // namespace fw
