// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The framework's start-up services and its control-class registry.

#include "framework/Control.h"

#include <exception>
#include <functional>
#include <string_view>

namespace fw::Framework {

// Routes errors that nothing caught to a message over the frontmost window and to standard error.
void InstallErrorHook();
// Follows the desktop's preference for a dark appearance, where it states one.
void EnableDarkAppearance();
// Registers the control classes (push button, radio button, group box, canvas, image well).
void RegisterClasses();
// Makes GTK 3's controls take exactly the sizes a program gives them.
void ApplyGtk3Adjustments();
// Runs the late start-up routine, once per process.
void Initialize(const std::function<void()>& late_startup);
// Dispatches events until the last window closes; returns at once when none is open.
void RunEventLoop();



// Shows a busy cursor over every open window while it exists.
class BusyCursor {
public:
    BusyCursor();
    ~BusyCursor();
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

} // namespace fw::Framework
