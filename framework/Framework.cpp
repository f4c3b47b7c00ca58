// SPDX-License-Identifier: GPL-3.0-or-later
#include "framework/Framework.h"

#include "framework/Canvas.h"
#include "framework/ControlClasses.h"
#include "framework/Dialogs.h"
#include "framework/EngineTypes.h"
#include "framework/GroupBox.h"
#include "framework/ImageWell.h"
#include "framework/PushButton.h"
#include "framework/RadioButton.h"
#include "framework/Runtime.h"
#include "framework/Window.h"

#include <gtk/gtk.h>

#include <map>
#include <new>
#include <string>

namespace fw::Framework {
namespace {

// Removes GTK 3's default minimum sizes and most padding, so that a 22-pixel radio button or a
// 34-pixel push button comes out at exactly that size.
constexpr const char* kAdjustmentsCss = R"css(
button { padding: 2px 6px; min-height: 0; min-width: 0; }
radiobutton { padding: 0 2px; min-height: 0; }
radiobutton radio { margin: 0 4px 0 0; }
frame > border { border-radius: 3px; }
)css";

bool g_late_startup_ran = false;


// Opens the display as the runtime starts; without one the program cannot run at all.
void open_display()
{
    // GTK is given the program's name alone: the program takes no arguments, so none may choose
    // its display, its window class or anything else of GTK's.
    const std::vector<std::string> arguments = Runtime::Arguments();
    std::string name = arguments.empty() ? std::string("korvantile") : arguments.front();
    char* argv[] = {name.data(), nullptr};
    int argc = 1;
    char** argv_pointer = argv;
    if (!gtk_init_check(&argc, &argv_pointer))
        throw Error(engine::Tr("Korvantile cannot start: there is no graphical display."),
                    engine::Tr("Start it from a desktop session, or set DISPLAY to a running X server."));
    // The program keeps nothing between runs: its file dialogs add no picture to the user's list
    // of recent files. Set for this program alone, over what the desktop says for all.
    g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);
}

[[maybe_unused]] const bool g_display_initialiser = (Runtime::AddInitialiser(open_display), true);

void report(const std::exception& error)
{
    Runtime::WriteToStandardError(error);
    if (auto* framework_error = dynamic_cast<const Error*>(&error))
        Dialogs::Provider().ShowMessage(framework_error->what(), framework_error->Detail());
    else if (dynamic_cast<const std::bad_alloc*>(&error))
        Dialogs::Provider().ShowMessage(engine::Tr("Korvantile ran out of memory."),
                                        engine::Tr("Close other programs or choose a smaller picture, then try again."));
    else
        Dialogs::Provider().ShowMessage(engine::Tr("Korvantile ran into an unexpected problem."), error.what());
}

void follow_color_scheme(GSettings* settings)
{
    engine::GCharPtr scheme(g_settings_get_string(settings, "color-scheme"));
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 g_strcmp0(scheme.get(), "prefer-dark") == 0, nullptr);
}

} // namespace

void InstallErrorHook() { Runtime::SetErrorHook(report); }

void EnableDarkAppearance()
{
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!gtk_settings_get_default() || !source)
        return;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
    if (!schema)
        return;
    const bool has_scheme = g_settings_schema_has_key(schema, "color-scheme");
    g_settings_schema_unref(schema);
    if (!has_scheme)
        return;
    // Kept for the whole run, so that a change of the desktop's preference reaches the window.
    static GSettings* settings = g_settings_new("org.gnome.desktop.interface");
    follow_color_scheme(settings);
    g_signal_connect(settings, "changed::color-scheme",
                     G_CALLBACK(+[](GSettings* s, gchar*, gpointer) { follow_color_scheme(s); }), nullptr);
}

void RegisterClasses()
{
    RegisterControlClass("PushButton", [] { return std::make_shared<PushButton>(); });
    RegisterControlClass("RadioButton", [] { return std::make_shared<RadioButton>(); });
    RegisterControlClass("GroupBox", [] { return std::make_shared<GroupBox>(); });
    RegisterControlClass("Canvas", [] { return std::make_shared<Canvas>(); });
    RegisterControlClass("ImageWell", [] { return std::make_shared<ImageWell>(); });
}

void ApplyGtk3Adjustments()
{
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen)
        return;
    auto provider = GRef<GtkCssProvider>::Adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(provider.get(), kAdjustmentsCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // Windows show the application's icon from the icon theme, as its launcher does.
    gtk_window_set_default_icon_name(KORVANTILE_APP_ID);
}

void Initialize(const std::function<void()>& late_startup)
{
    if (std::exchange(g_late_startup_ran, true))
        return;
    late_startup();
}

void RunEventLoop()
{
    if (!Window::OpenWindows().empty())
        gtk_main();
}




namespace {

void set_cursor_on_open_windows(const char* name)
{
    for (const auto& window : Window::OpenWindows()) {
        GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window->GtkHandle()));
        if (!gdk_window)
            continue;
        auto cursor = name ? GRef<GdkCursor>::Adopt(gdk_cursor_new_from_name(gdk_window_get_display(gdk_window), name))
                           : GRef<GdkCursor>();
        gdk_window_set_cursor(gdk_window, cursor.get());
        gdk_display_flush(gdk_window_get_display(gdk_window));
    }
}

} // namespace

BusyCursor::BusyCursor() { set_cursor_on_open_windows("wait"); }
BusyCursor::~BusyCursor() { set_cursor_on_open_windows(nullptr); }

} // namespace fw::Framework
