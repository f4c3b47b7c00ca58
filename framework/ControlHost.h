// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a control needs of the window it is placed in, and no more: the container it sits in, the
// hidden anchor of each radio group and the window's background. Windows provide it; controls
// never reach further up.

#include <gtk/gtk.h>

#include <string>

namespace fw {

class ControlHost {
public:
    virtual ~ControlHost() = default;
    // The fixed container the controls are placed in.
    virtual GtkFixed* Content() const noexcept = 0;
    // The hidden member of the radio group of the controls with this parent, selected while no
    // visible one is.
    virtual GtkRadioButton* RadioGroupAnchor(const std::string& parent_name) = 0;
    // Paints the window's background, as it lies under the widget, over the widget's whole area
    // (for controls that are not transparent).
    virtual void PaintBackgroundUnder(GtkWidget* widget, cairo_t* cr) = 0;
    // Clips what the widget draws to the inside of the control it is placed in (a group box), so
    // that a control reaching past its container cannot paint over the container's frame.
    virtual void ClipToContainer(GtkWidget* widget, cairo_t* cr, const std::string& container_name) = 0;
};

} // namespace fw
