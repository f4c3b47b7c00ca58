// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The label inside push buttons and radio buttons. Unlike a plain GTK label, it never asks for
// room for the white space at the end of its caption (a trailing tab would otherwise take a
// whole tab stop), so a control with such a caption keeps the size it was given.

#include <gtk/gtk.h>

namespace fw {

GtkWidget* NewCaptionLabel();
// The caption label inside a push button or radio button.
inline GtkLabel* CaptionLabelOf(GtkWidget* button) { return GTK_LABEL(gtk_bin_get_child(GTK_BIN(button))); }
// Shows the caption on the button; screen readers announce it without its surrounding white space.
void SetCaption(GtkWidget* button, const char* caption);

} // namespace fw
