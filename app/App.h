// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "framework/Application.h"

namespace korvantile {

// The application object: one instance for the whole run.
class App : public fw::Application {
public:
    App() = default;
    void Constructor() {}
};

} // namespace korvantile
