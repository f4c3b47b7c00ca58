// SPDX-License-Identifier: GPL-3.0-or-later
#include "framework/Dialogs.h"

#include "engine/core/Handles.h"
#include "framework/EngineTypes.h"
#include "framework/FileType.h"
#include "framework/Window.h"

#include <gtk/gtk.h>

namespace fw {
namespace {

// Sends the framework's open, save and error dialogs through one replaceable provider.
// ShowOpenFileDialog and GetSaveFolderItem first turn a file type's name into its extensions, then
// ask Dialogs::Provider(), whose GTK default runs both file dialogs through run_chooser. The GTK
// dialogs block their caller until the user answers, while a nested main loop keeps handling
// events. Install swaps the provider, so a reference from Provider() is good only while that
// provider lives.
GtkWindow* dialog_parent()
{
    auto window = Window::Frontmost();
    return window ? window->GtkHandle() : nullptr;
}

GtkFileFilter* new_filter(const std::string& name, const std::vector<std::string>& extensions)
{
    // The new filter has a floating reference, which the chooser takes over when the filter is
    // added to it.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const std::string& extension : extensions)
        gtk_file_filter_add_pattern(filter, Dialogs::ExtensionPattern(extension).c_str());
    return filter;
}

// Enter in the open dialog's location field, on a path of a file that exists, opens it at once.
// (GTK's chooser answers that Enter by pressing its Open button on screen twice, a quarter of a
// second each, before it responds.) Anything else is left to the chooser.
gboolean open_on_enter(GtkWidget* dialog, GdkEventKey* key, gpointer) noexcept
{
    const bool enter = key->keyval == GDK_KEY_Return || key->keyval == GDK_KEY_KP_Enter || key->keyval == GDK_KEY_ISO_Enter;
    // The mask leaves out Caps Lock and Num Lock, so Enter still counts while they are on, but
    // Ctrl+Enter goes to the chooser. The focus must be in an entry, so Enter in the file list
    // keeps its usual meaning.
    if (!enter || (key->state & gtk_accelerator_get_default_mod_mask()) != 0 ||
        !GTK_IS_ENTRY(gtk_window_get_focus(GTK_WINDOW(dialog))))
        return FALSE;
    engine::GCharPtr path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
    // A folder is not a regular file, so Enter on one is still the chooser's to handle.
    if (!path || !g_file_test(path.get(), G_FILE_TEST_IS_REGULAR))
        return FALSE;
    // The response ends gtk_dialog_run in run_chooser; returning TRUE then keeps the chooser from
    // handling the same key press again.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return TRUE;
}

FolderItemPtr run_chooser(GtkFileChooserAction action, const char* title, const char* accept,
                          const std::string& filter_name, const std::vector<std::string>& extensions,
                          const std::string* suggested_name, const std::string& folder = {})
{
    GtkWidget* dialog = gtk_file_chooser_dialog_new(title, dialog_parent(), action, engine::Tr("_Cancel"), GTK_RESPONSE_CANCEL,
                                                    accept, GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_add_filter(chooser, new_filter(filter_name, extensions));
    // Local files only, because the result is read as a file-system path.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (action == GTK_FILE_CHOOSER_ACTION_OPEN)
        g_signal_connect(dialog, "key-press-event", G_CALLBACK(open_on_enter), nullptr);
    if (!folder.empty())
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    // A suggested name, even an empty one, marks the save dialog; the open dialog passes null, as
    // GTK allows a typed-in current name only when saving.
    if (suggested_name) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, suggested_name->c_str());
    }
    FolderItemPtr chosen;
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        engine::GCharPtr path(gtk_file_chooser_get_filename(chooser));
        // An accepted choice without a local path gives the same empty result as a cancel.
        if (path)
            chosen = std::make_shared<FolderItem>(path.get());
    }
    // gtk_dialog_run leaves the dialog in existence, so it is destroyed here, after the path has
    // been read from it.
    gtk_widget_destroy(dialog);
    return chosen;
}

class GtkDialogProvider final : public DialogProvider {
public:
    FolderItemPtr ShowOpen(const std::string& filter_name, const std::vector<std::string>& extensions) override
    {
        return run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, engine::Tr("Open"), engine::Tr("_Open"), filter_name, extensions, nullptr);
    }

    FolderItemPtr ShowSave(const std::string& filter_name, const std::vector<std::string>& extensions,
                           const std::string& suggested_name, const std::string& folder) override
    {
        return run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, engine::Tr("Save"), engine::Tr("_Save"), filter_name, extensions, &suggested_name, folder);
    }

    void ShowMessage(const std::string& headline, const std::string& detail) override
    {
        if (!gdk_display_get_default())
            return; // without a display the message went to standard error alone
        // The "%s" keeps a percent sign in the headline, as in "100% full", from being read as a
        // format.
        GtkWidget* dialog = gtk_message_dialog_new(dialog_parent(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                   GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", headline.c_str());
        // Enter and Escape both dismiss it.
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
        if (!detail.empty())
            gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), "Korvantile");
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    }
};

std::unique_ptr<DialogProvider>& current()
{
    static std::unique_ptr<DialogProvider> provider = std::make_unique<GtkDialogProvider>();
    return provider;
}

} // namespace

namespace Dialogs {

DialogProvider& Provider() { return *current(); }

// The provider must not be null, since Provider() dereferences it unchecked. The caller owns the
// one handed back and can install it again later to restore it.
std::unique_ptr<DialogProvider> Install(std::unique_ptr<DialogProvider> provider)
{
    return std::exchange(current(), std::move(provider));
}

std::string ExtensionPattern(const std::string& extension)
{
    std::string pattern = "*.";
    for (char c : extension) {
        const char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
        // Digits and other characters without two ASCII cases go in as they are, so "mp3" gives
        // "*.[mM][pP]3". The wildcards [, * and ? are put in brackets to stand for themselves:
        // "a*" gives "*.[aA][*]".
        if (lower == upper)
            pattern += c == '[' || c == '*' || c == '?' ? std::string("[") + c + "]" : std::string(1, c);
        else
            pattern += std::string("[") + lower + upper + "]";
    }
    return pattern;
}

} // namespace Dialogs

// The file dialogs behind FolderItem, through whichever provider is installed.
namespace {

// Fails only when no live FileType has the name; one with no extensions set gives an empty list.
// The headline lets each dialog say in the error what could not be shown.
std::vector<std::string> extensions_of(const std::string& file_type, const char* headline)
{
    auto extensions = FileType::ExtensionsOf(file_type);
    if (!extensions)
        throw Error(headline, engine::Format(engine::Tr("There is no file type named “{0}”."), {file_type}));
    return *extensions;
}

} // namespace

std::shared_ptr<FolderItem> FolderItem::ShowOpenFileDialog(const std::string& file_type)
{
    // The type's name serves twice, as the key to its extensions and as the filter's label in the
    // dialog. The lookup is an argument, so an unknown type throws before any dialog opens.
    return Dialogs::Provider().ShowOpen(file_type, extensions_of(file_type, engine::Tr("Could not show the open dialog.")));
}

FolderItemPtr GetSaveFolderItem(const std::string& file_type, const std::string& suggested_name, const std::string& folder)
{
    return Dialogs::Provider().ShowSave(file_type, extensions_of(file_type, engine::Tr("Could not show the save dialog.")), suggested_name,
                                        folder);
}

} // namespace fw
