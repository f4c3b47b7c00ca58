// SPDX-License-Identifier: GPL-3.0-or-later
#include "framework/ControlClasses.h"

#include "framework/EngineTypes.h"

#include <map>
#include <string>

namespace fw {
namespace {

// Maps class names to the factories that MakeControl runs, in a function-local static that is
// built on first use and so is ready however early RegisterControlClass is called.
std::map<std::string, ControlFactory, std::less<>>& control_classes()
{
    static std::map<std::string, ControlFactory, std::less<>> classes;
    return classes;
}

} // namespace

void RegisterControlClass(std::string_view class_name, ControlFactory factory)
{
    // Registering a name again replaces its factory.
    control_classes()[std::string(class_name)] = std::move(factory);
}

ControlPtr MakeControl(std::string_view class_name)
{
    auto it = control_classes().find(class_name);
    if (it == control_classes().end())
        throw Error(engine::Tr("The program asked for a control the framework does not have."),
                    engine::Format(engine::Tr("No control class named “{0}” is registered."), {class_name}));
    // Each call runs the factory anew.
    return it->second();
}

} // namespace fw
