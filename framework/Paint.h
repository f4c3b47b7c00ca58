// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The one way the framework's widgets paint: a function given the widget's Cairo context and size.

#include <gtk/gtk.h>

#include <functional>

namespace fw {

using PaintFunction = std::function<void(cairo_t* cr, double width, double height)>;

// Paints the widget with the function on every draw. A paint that throws is reported from the
// main loop once the draw is over, never inside it (a message would run its own loop within the
// draw), and only once until a paint succeeds again, so a picture that cannot be painted brings
// one message, not one per redraw.
void ConnectPaint(GtkWidget* widget, PaintFunction paint);

// A function that asks for the widget to be painted again, callable from any thread; it does
// nothing once the widget has gone.
std::function<void()> RepaintLater(GtkWidget* widget);

} // namespace fw
