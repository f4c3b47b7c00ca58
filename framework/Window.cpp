// SPDX-License-Identifier: GPL-3.0-or-later
#include "framework/Window.h"

#include "framework/Cast.h"
#include "framework/ControlClasses.h"
#include "framework/Paint.h"
#include "framework/Runtime.h"

#include <algorithm>
#include <array>

namespace fw {
namespace {

using namespace std::string_view_literals;

// Wraps a GTK top-level window whose single child, a GtkFixed, carries the controls and the
// painted background. Constructor puts the object in the list of open windows, which holds it by a
// strong reference, lets Layout and CreateControls fill it, then sets the tab order and shows it.
// Settings are checked against this table of names, stored, and passed on to GTK where
// apply_to_gtk has a branch for them; on_realize reads some back to choose the window manager's
// functions. When GTK destroys the widget, on_destroy drops the list's reference and ends the
// event loop after the last window.
constexpr std::array kWindowSettings{
    "Width"sv,          "Height"sv,           "MinimumWidth"sv,      "MinimumHeight"sv,
    "MaximumWidth"sv,   "MaximumHeight"sv,    "Type"sv,              "Title"sv,
    "HasCloseButton"sv, "HasMaximizeButton"sv, "HasMinimizeButton"sv, "HasFullScreenButton"sv,
    "Resizeable"sv,     "Composite"sv,        "MacProcID"sv,         "FullScreen"sv,
    "DefaultLocation"sv, "Visible"sv,         "HasBackgroundColor"sv, "BackgroundColor"sv,
    "MenuBarVisible"sv,
};

// Where a window opens, by its DefaultLocation.
constexpr std::array kPositions{GTK_WIN_POS_NONE, GTK_WIN_POS_CENTER_ON_PARENT, GTK_WIN_POS_CENTER, GTK_WIN_POS_NONE};

// Strong references in the order of construction; Frontmost relies on the newest being last.
std::vector<std::shared_ptr<Window>>& open_windows()
{
    static std::vector<std::shared_ptr<Window>> windows;
    return windows;
}

// Weak references, so an entry does not keep its window alive. The key stays after the window has
// gone, and a second window of the same class takes the entry over.
std::map<std::string, std::weak_ptr<Window>, std::less<>>& implicit_instances()
{
    static std::map<std::string, std::weak_ptr<Window>, std::less<>> instances;
    return instances;
}

} // namespace

// The members are initialised in the order the class declares them, so m_content is set before
// RepaintLater receives it.
Window::Window(std::string class_name)
    : m_class_name(std::move(class_name)),
      m_window(GRef<GtkWidget>::Retain(gtk_window_new(GTK_WINDOW_TOPLEVEL))),
      m_content(gtk_fixed_new()),
      m_repaint_later(RepaintLater(m_content))
{
    gtk_container_add(GTK_CONTAINER(m_window.get()), m_content);
    // Showing a window does not show its children, so the content is shown here; the window itself
    // waits for Constructor.
    gtk_widget_show(m_content);
    ConnectPaint(m_content, [this](cairo_t* cr, double width, double height) { paint(cr, width, height); });
    // The handlers get a bare pointer to this object, so the destructor has to disconnect them if
    // the widget is still alive.
    g_signal_connect(m_window.get(), "realize", G_CALLBACK(on_realize), this);
    g_signal_connect(m_window.get(), "destroy", G_CALLBACK(on_destroy), this);
}

Window::~Window()
{
    m_controls.clear();
    m_radio_anchors.clear();
    // Disconnecting comes before destroying; otherwise the destroy signal would call on_destroy on
    // an object already being destructed. After a normal close the widget is already destroyed and
    // this is skipped.
    if (!m_destroyed) {
        g_signal_handlers_disconnect_by_data(m_window.get(), this);
        g_signal_handlers_disconnect_by_data(m_content, this);
        gtk_widget_destroy(m_window.get());
    }
}

// A separate step from the C++ constructor, because shared_from_this needs an owning shared_ptr
// and the virtual events reach the derived class only once it is built.
void Window::Constructor()
{
    implicit_instances()[m_class_name] = weak_from_this();
    open_windows().push_back(shared_from_this());
    if (IsEventImplemented("Layout"))
        Layout();
    if (IsEventImplemented("CreateControls"))
        CreateControls();
    // Reads the controls with their parents and tab indexes, so it has to follow CreateControls.
    update_focus_chain();
    // A window without the setting is shown. Until the widget is realized, apply_to_gtk leaves
    // "Visible" alone, so a value given in Layout takes effect here.
    if (const StoredValue* visible = SettingValueOf("Visible"); !visible || SettingAs<bool>(*visible, "Visible"))
        gtk_widget_show(m_window.get());
}

// With this default no event is fired; a derived class answers true for the ones it handles.
bool Window::IsEventImplemented(std::string_view) const { return false; }

void Window::Event_Paint(Graphics&, const std::vector<Rect>&) {}

void Window::ApplySetting(std::string_view name, const SettingValue& value)
{
    // Checked before the map is touched, so an unknown name leaves no entry behind.
    if (std::find(kWindowSettings.begin(), kWindowSettings.end(), name) == kWindowSettings.end())
        ThrowUnknownSetting("window", name);
    auto& slot = m_settings[std::string(name)];
    // ToStored copies text out of the table's view, so the stored value does not depend on the
    // literal; a repeated name replaces the earlier value.
    slot = ToStored(value);
    apply_to_gtk(name, slot);
}

// Null means the setting was never given, and each caller picks its own default. The pointer leads
// into the map, where a later ApplySetting of the same name changes the value in place.
const StoredValue* Window::SettingValueOf(std::string_view name) const
{
    auto it = m_settings.find(name);
    return it == m_settings.end() ? nullptr : &it->second;
}

std::string Window::Title() const
{
    // GTK returns null for a window without a title, which std::string cannot be built from.
    const char* title = gtk_window_get_title(GtkHandle());
    return title ? title : "";
}

void Window::apply_to_gtk(std::string_view name, const StoredValue& value)
{
    GtkWindow* window = GtkHandle();
    // The kind is checked when a branch calls these, so one function can serve settings of
    // different types.
    auto number = [&] { return static_cast<int>(SettingAs<std::int64_t>(value, name)); };
    auto flag = [&] { return SettingAs<bool>(value, name); };
    if (name == "Width" || name == "Height") {
        int width = -1, height = -1;
        // GTK sets both sizes at once, so the current pair is read and one half replaced. Width
        // 300 gives (300, -1), where -1 means no request, and Height 200 then gives (300, 200).
        gtk_widget_get_size_request(m_content, &width, &height);
        (name == "Width" ? width : height) = number();
        gtk_widget_set_size_request(m_content, width, height);
    } else if (name == "Title")
        gtk_window_set_title(window, SettingAs<std::string>(value, name).c_str());
    else if (name == "HasCloseButton")
        gtk_window_set_deletable(window, flag());
    else if (name == "Resizeable")
        gtk_window_set_resizable(window, flag());
    else if (name == "FullScreen")
        flag() ? gtk_window_fullscreen(window) : gtk_window_unfullscreen(window);
    else if (name == "DefaultLocation") {
        // A negative number becomes a huge unsigned one, so the single comparison below catches
        // both ends: 2 centres the window, while -1 and 7 give GTK_WIN_POS_NONE.
        const auto location = static_cast<std::size_t>(number());
        gtk_window_set_position(window, location < kPositions.size() ? kPositions[location] : GTK_WIN_POS_NONE);
    } else if (name == "Visible" && gtk_widget_get_realized(GTK_WIDGET(window)))
        flag() ? gtk_widget_show(GTK_WIDGET(window)) : gtk_widget_hide(GTK_WIDGET(window));
    else if (name == "HasBackgroundColor" || name == "BackgroundColor")
        gtk_widget_queue_draw(m_content);
    // The remaining settings (size limits, type, the Mac and composite settings, the menu bar) only
    // matter to desktops other than GTK's or to resizable windows, and are read back when needed.
}

ControlPtr Window::NewControl(std::string_view class_name) { return MakeControl(class_name); }

void Window::_AddControl(ControlPtr control, std::string name)
{
    if (!control)
        throw NilObjectError(engine::Format(engine::Tr("The control “{0}”"), {name}));
    // The control gets only a weak reference to its host, since the window owns the control and a
    // strong one would form a cycle.
    control->AttachTo(std::weak_ptr<ControlHost>(weak_from_this()), std::move(name));
    m_controls.push_back(std::move(control));
}

ControlPtr Window::_ControlByName(std::string_view name) const
{
    // Names are not checked for duplicates; the control added first is found.
    auto it = std::find_if(m_controls.begin(), m_controls.end(), [&](const ControlPtr& c) { return c->Name() == name; });
    return it == m_controls.end() ? nullptr : *it;
}

GtkRadioButton* Window::RadioGroupAnchor(const std::string& parent_name)
{
    // GTK keeps one button of a group selected. With the hidden anchor holding the selection, all
    // the visible buttons can be off.
    auto it = m_radio_anchors.find(parent_name);
    if (it == m_radio_anchors.end()) {
        GtkWidget* anchor = gtk_radio_button_new(nullptr); // alone in its group, so selected
        // A new widget's reference is floating. Sinking it makes it a full reference for the map
        // to hold, as no container owns the anchor.
        it = m_radio_anchors.emplace(parent_name, GRef<GtkWidget>::Adopt(GTK_WIDGET(g_object_ref_sink(anchor)))).first;
    }
    return GTK_RADIO_BUTTON(it->second.get());
}

// Tab moves through the window's controls in TabIndex order, and into a group box's controls,
// in their own TabIndex order, where the group box stands.
void Window::update_focus_chain()
{
    auto by_tab_index = [](const ControlPtr& a, const ControlPtr& b) { return a->TabIndex() < b->TabIndex(); };
    auto children_of = [&](const std::string& parent) {
        std::vector<ControlPtr> children;
        std::copy_if(m_controls.begin(), m_controls.end(), std::back_inserter(children),
                     [&](const ControlPtr& c) { return c->InitialParent() == parent; });
        // A stable sort, so controls with equal TabIndex keep the order in which they were added.
        std::stable_sort(children.begin(), children.end(), by_tab_index);
        return children;
    };
    GList* chain = nullptr;
    // Given a button at 0, a group box at 1 with two children, and a button at 2, the chain is
    // first button, group box if it takes focus, its children, last button.
    for (const ControlPtr& control : children_of("")) {
        if (control->TakesFocus())
            chain = g_list_append(chain, control->Widget());
        for (const ControlPtr& child : children_of(control->Name()))
            if (child->TakesFocus())
                chain = g_list_append(chain, child->Widget());
    }
    // The call is deprecated in GTK 3, and the macros silence the warning for it alone. GTK keeps
    // its own copy of the chain, so the list is freed afterwards.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_container_set_focus_chain(GTK_CONTAINER(m_content), chain);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_list_free(chain);
}

void Window::ClipToContainer(GtkWidget* widget, cairo_t* cr, const std::string& container_name)
{
    const auto container = std::find_if(m_controls.begin(), m_controls.end(),
                                        [&](const ControlPtr& c) { return c->Name() == container_name; });
    // No control of that name, as when the parent is the window itself: the drawing stays
    // unclipped.
    if (container == m_controls.end())
        return;
    constexpr int kFrame = 2; // the frame's line, in every theme
    GtkAllocation outer{}, own{};
    gtk_widget_get_allocation((*container)->Widget(), &outer);
    gtk_widget_get_allocation(widget, &own);
    // Moves the container's inside into the widget's own coordinates. A container at (20, 30)
    // sized 200 by 100 and a widget at (30, 50) give a rectangle at (-8, -18) sized 196 by 96. The
    // clip stays on the context until the caller restores it.
    cairo_rectangle(cr, outer.x + kFrame - own.x, outer.y + kFrame - own.y, outer.width - 2 * kFrame, outer.height - 2 * kFrame);
    cairo_clip(cr);
}

void Window::Invalidate() { gtk_widget_queue_draw(m_content); }

void Window::Close()
{
    // Destroying runs on_destroy before it returns, which may release the last reference to this
    // object, so no member may be used after it.
    if (!m_destroyed)
        gtk_widget_destroy(m_window.get());
}

std::shared_ptr<Window> Window::ImplicitInstance(std::string_view class_name)
{
    auto it = implicit_instances().find(class_name);
    // The lock gives null once the window has been deleted, though its key remains.
    return it == implicit_instances().end() ? nullptr : it->second.lock();
}

// Returns a copy, so a caller can close windows while walking through it.
std::vector<std::shared_ptr<Window>> Window::OpenWindows() { return open_windows(); }

std::shared_ptr<Window> Window::Frontmost()
{
    const auto& windows = open_windows();
    auto active = std::find_if(windows.begin(), windows.end(),
                               [](const auto& w) { return gtk_window_is_active(w->GtkHandle()); });
    if (active != windows.end())
        return *active;
    // No program window is active while a dialog or another application has the focus, so the
    // newest one stands in.
    return windows.empty() ? nullptr : windows.back();
}

bool Window::paint_background_colour(cairo_t* cr) const
{
    const StoredValue* has_background = SettingValueOf("HasBackgroundColor");
    const StoredValue* background = SettingValueOf("BackgroundColor");
    if (!has_background || !background || !SettingAs<bool>(*has_background, "HasBackgroundColor"))
        return false;
    const std::uint32_t rgb = SettingAs<Colour>(*background, "BackgroundColor").Value;
    // Each channel is scaled to 0 to 1: 0x00336699 gives 0.2, 0.4 and 0.6.
    cairo_set_source_rgb(cr, (rgb >> 16 & 0xFF) / 255.0, (rgb >> 8 & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
    cairo_paint(cr);
    return true;
}

void Window::PaintBackgroundUnder(GtkWidget* widget, cairo_t* cr)
{
    cairo_save(cr);
    // The colour fill covers the whole clip, so the clip is first narrowed to the widget.
    cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
    cairo_clip(cr);
    if (!paint_background_colour(cr)) {
        // The theme's window background, placed as it is on the window, so that gradients and
        // pictures in it line up.
        GtkWidget* window = m_window.get();
        int x = 0, y = 0;
        // Finds the widget's origin on the window. For a widget at (40, 60) the background is
        // drawn from (-40, -60), which brings the matching part under it.
        gtk_widget_translate_coordinates(widget, window, 0, 0, &x, &y);
        gtk_render_background(gtk_widget_get_style_context(window), cr, -x, -y, gtk_widget_get_allocated_width(window),
                              gtk_widget_get_allocated_height(window));
    }
    cairo_restore(cr);
}

void Window::paint(cairo_t* cr, double width, double height)
{
    paint_background_colour(cr);
    if (IsEventImplemented("Paint")) {
        double x0, y0, x1, y1;
        // The clip's bounds are the part to be repainted, passed on as one rectangle: corners (10,
        // 10) and (60, 40) give a size of 50 by 30.
        cairo_clip_extents(cr, &x0, &y0, &x1, &y1);
        Graphics g(cr, width, height);
        g.SetRepaint(m_repaint_later);
        Event_Paint(g, {Rect{x0, y0, x1 - x0, y1 - y0}});
    }
}

void Window::on_realize(GtkWidget* widget, gpointer data) noexcept
{
    auto& self = *static_cast<Window*>(data);
    auto flag = [&](std::string_view name, bool otherwise) {
        const StoredValue* value = self.SettingValueOf(name);
        // A value of the wrong kind counts as missing here, because an exception from SettingAs
        // would end the process in this noexcept callback.
        const bool* typed = value ? std::get_if<bool>(value) : nullptr;
        return typed ? *typed : otherwise;
    };
    // The GDK window exists only from realization on, so the functions are set now. With
    // "Resizeable" false and the rest unset, moving, minimizing and closing remain.
    int functions = GDK_FUNC_MOVE;
    if (flag("Resizeable", true))
        functions |= GDK_FUNC_RESIZE;
    if (flag("HasMinimizeButton", true))
        functions |= GDK_FUNC_MINIMIZE;
    if (flag("HasMaximizeButton", true) && flag("Resizeable", true))
        functions |= GDK_FUNC_MAXIMIZE;
    if (flag("HasCloseButton", true))
        functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
}

void Window::on_destroy(GtkWidget*, gpointer data) noexcept
{
    auto* self = static_cast<Window*>(data);
    // Set first, so that neither Close nor the destructor destroys the widget again.
    self->m_destroyed = true;
    // Dropping the last reference may delete the window; GTK holds the widget through the signal.
    std::shared_ptr<Window> keep;
    auto& windows = open_windows();
    auto it = std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.get() == self; });
    if (it != windows.end()) {
        // Moved out before the erase, so the object lives until this function returns and the
        // window count below is already up to date. A window whose Constructor never ran is not in
        // the list.
        keep = std::move(*it);
        windows.erase(it);
    }
    // The program runs while it has a window: the last one to close ends the event loop.
    if (windows.empty() && gtk_main_level() > 0)
        gtk_main_quit();
}

} // namespace fw
