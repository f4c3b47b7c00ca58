// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The start-up sequence: the process entry runs _Main between the runtime's initialisers and
// finalisers.

void _Main();
void _EarlyStartup();
void _InitFileTypes();
void _NewAppInstance();
void _ApplicationAddMenuHandlers();
void _LateStartup();
void _MakeDefaultView();
