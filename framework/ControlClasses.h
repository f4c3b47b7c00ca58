// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The control classes a window can make by name ("PushButton", "Canvas", …).

#include "framework/Control.h"

#include <functional>
#include <string_view>

namespace fw {

using ControlFactory = std::function<ControlPtr()>;
void RegisterControlClass(std::string_view class_name, ControlFactory factory);
// A new control of the class; throws fw::Error when no class of that name is registered.
ControlPtr MakeControl(std::string_view class_name);

} // namespace fw
