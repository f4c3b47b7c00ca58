// SPDX-License-Identifier: GPL-3.0-or-later
#include "framework/CaptionLabel.h"

#include "framework/ObjectHandles.h"

#include <cstring>
#include <string>

namespace fw {
namespace {

// A GtkLabel whose preferred width leaves out trailing spaces and tabs, though its text keeps
// them. SetCaption puts the caption, blanks included, on a button's label and gives screen readers
// a trimmed copy as the button's name.
struct CaptionLabel {
    GtkLabel parent;
};
struct CaptionLabelClass {
    GtkLabelClass parent_class;
};

G_DEFINE_TYPE(CaptionLabel, caption_label, GTK_TYPE_LABEL)

void caption_label_get_preferred_width(GtkWidget* widget, int* minimum, int* natural)
{
    GTK_WIDGET_CLASS(caption_label_parent_class)->get_preferred_width(widget, minimum, natural);
    std::string text = gtk_label_get_text(GTK_LABEL(widget));
    const auto end = text.find_last_not_of(" \t");
    // For text of blanks alone, npos + 1 wraps to 0: empty text returns here, while "  " goes on
    // and is cut to nothing.
    if (end + 1 == text.size())
        return;
    text.erase(end == std::string::npos ? 0 : end + 1);
    auto layout = GRef<PangoLayout>::Adopt(gtk_widget_create_pango_layout(widget, text.c_str()));
    int width = 0;
    // This width can only lower the parent's figures, so a minimum that is already smaller stands.
    pango_layout_get_pixel_size(layout.get(), &width, nullptr);
    *minimum = std::min(*minimum, width);
    *natural = std::min(*natural, width);
}

void caption_label_class_init(CaptionLabelClass* klass)
{
    GTK_WIDGET_CLASS(klass)->get_preferred_width = caption_label_get_preferred_width;
}

void caption_label_init(CaptionLabel*) {}

} // namespace

GtkWidget* NewCaptionLabel()
{
    GtkWidget* label = GTK_WIDGET(g_object_new(caption_label_get_type(), nullptr));
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    return label;
}

void SetCaption(GtkWidget* button, const char* caption)
{
    gtk_label_set_text(CaptionLabelOf(button), caption);
    // g_strstrip trims in place and returns the same pointer, so it needs a copy, which GCharPtr
    // then owns.
    engine::GCharPtr spoken(g_strstrip(g_strdup(caption)));
    atk_object_set_name(gtk_widget_get_accessible(button), spoken.get());
}

} // namespace fw
