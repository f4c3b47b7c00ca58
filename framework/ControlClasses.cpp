// SPDX-License-Identifier: GPL-3.0-or-later
#include "framework/ControlClasses.h"

#include "engine/Error.h"

#include <map>
#include <string>

namespace fw {
namespace {

std::map<std::string, ControlFactory, std::less<>>& control_classes()
{
    static std::map<std::string, ControlFactory, std::less<>> classes;
    return classes;
}

} // namespace

void RegisterControlClass(std::string_view class_name, ControlFactory factory)
{
    control_classes()[std::string(class_name)] = std::move(factory);
}

ControlPtr MakeControl(std::string_view class_name)
{
    auto it = control_classes().find(class_name);
    if (it == control_classes().end())
        throw Error("The program asked for a control the framework does not have.",
                    "No control class named “" + std::string(class_name) + "” is registered.");
    return it->second();
}

} // namespace fw
