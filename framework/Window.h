// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A top-level window. A program derives its window class from it, implements the events it
// handles, and builds its controls in CreateControls. The framework keeps every open window
// alive until the user closes it.

#include "framework/Control.h"
#include "framework/Graphics.h"
#include "framework/ObjectHandles.h"
#include "framework/Setting.h"

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

class Window : public std::enable_shared_from_this<Window>, public ControlHost {
public:
    // `class_name` is the key of the class's implicit instance, such as "Window1.Window1".
    explicit Window(std::string class_name);
    virtual ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Builds the window: registers it as its class's implicit instance, fires Layout and
    // CreateControls where implemented, and shows it when it is visible. Errors from the events
    // pass to the caller.
    void Constructor();

    // Whether the window's class handles the event of this name ("Layout", "CreateControls", "Paint").
    virtual bool IsEventImplemented(std::string_view event_name) const;
    virtual void Layout() {}
    virtual void CreateControls() {}
    virtual void Event_Paint(Graphics& g, const std::vector<Rect>& areas);

    // Applies one window setting; throws fw::Error for an unknown name or a value of the wrong kind.
    void ApplySetting(std::string_view name, const SettingValue& value);
    const StoredValue* SettingValueOf(std::string_view name) const;
    std::string Title() const;

    // Makes a new control of a registered class for this window; throws fw::Error for an
    // unknown class.
    ControlPtr NewControl(std::string_view class_name);
    // Adds the control to the window under its name; the window holds it from then on.
    void _AddControl(ControlPtr control, std::string name);
    // The control of that name, or nothing.
    ControlPtr _ControlByName(std::string_view name) const;
    const std::vector<ControlPtr>& Controls() const noexcept { return m_controls; }

    // Asks for the window to be painted again soon.
    void Invalidate();
    // Closes the window as its close button would.
    void Close();

    GtkWindow* GtkHandle() const noexcept { return GTK_WINDOW(m_window.get()); }
    GtkFixed* Content() const noexcept override { return GTK_FIXED(m_content); }
    // The hidden member of the radio group of the controls with this parent (empty: the window).
    GtkRadioButton* RadioGroupAnchor(const std::string& parent_name) override;
    void PaintBackgroundUnder(GtkWidget* widget, cairo_t* cr) override;
    void ClipToContainer(GtkWidget* widget, cairo_t* cr, const std::string& container_name) override;

    // The open window registered under the class name, or nothing.
    static std::shared_ptr<Window> ImplicitInstance(std::string_view class_name);
    static std::vector<std::shared_ptr<Window>> OpenWindows();
    // The open window that is active, or the newest open window; nothing when none is open.
    static std::shared_ptr<Window> Frontmost();

private:
    void apply_to_gtk(std::string_view name, const StoredValue& value);
    void update_focus_chain();
    void paint(cairo_t* cr, double width, double height);
    // Paints the window's own background colour where it has one; false when the theme's shows.
    bool paint_background_colour(cairo_t* cr) const;
    static void on_realize(GtkWidget* widget, gpointer data) noexcept;
    static void on_destroy(GtkWidget* widget, gpointer data) noexcept;

    std::string m_class_name;
    GRef<GtkWidget> m_window;
    GtkWidget* m_content; // owned by m_window
    std::function<void()> m_repaint_later; // asks for the content's paint, from any thread
    std::vector<ControlPtr> m_controls;
    std::map<std::string, StoredValue, std::less<>> m_settings;
    std::map<std::string, GRef<GtkWidget>, std::less<>> m_radio_anchors;
    bool m_destroyed = false;
};

// Binds a method of a window to a control's event. The binding does not keep the window alive;
// once the window has gone, the event does nothing.
template <class W, class... Args>
std::function<void(Args...)> BindToWindow(W& window, void (W::*method)(Args...))
{
    std::weak_ptr<Window> weak = window.weak_from_this();
    return [weak, method](Args... args) {
        if (auto strong = weak.lock())
            (static_cast<W&>(*strong).*method)(args...);
    };
}

} // namespace fw
