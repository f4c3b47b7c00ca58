// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Startup.h"

#include "app/App.h"
#include "framework/Framework.h"
#include "framework/Runtime.h"
#include "window/Window1.h"

#include <memory>

void _Main()
{
    fw::Framework::InstallErrorHook();
    _EarlyStartup();
    fw::Framework::Initialize(_LateStartup);
    fw::Framework::RunEventLoop();
}

void _EarlyStartup()
{
    fw::Framework::EnableDarkAppearance();
    fw::Framework::RegisterClasses();
    _InitFileTypes();
    _NewAppInstance();
    _ApplicationAddMenuHandlers();
    fw::Framework::ApplyGtk3Adjustments();
}

// The program declares no file types of its own.
void _InitFileTypes() {}

void _NewAppInstance()
{
    auto app = std::make_shared<korvantile::App>();
    app->Constructor();
    app->SetVersion(KORVANTILE_VERSION_MAJOR, KORVANTILE_VERSION_MINOR, KORVANTILE_VERSION_PATCH, 0, 0, "", "", "");
    app->DisplayDriverCheck();
    fw::Application::Register(std::move(app));
}

// The program has no menus.
void _ApplicationAddMenuHandlers() {}

void _LateStartup() { _MakeDefaultView(); }

// The only place that asks for the window; the framework keeps it open, not the program.
void _MakeDefaultView() { Window1(); }
