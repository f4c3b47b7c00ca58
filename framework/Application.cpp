// SPDX-License-Identifier: GPL-3.0-or-later
#include "framework/Application.h"

#include "framework/Cast.h"
#include "framework/EngineTypes.h"

namespace fw {
namespace {

// Keeps the process's one application object in a function-local static, which starts empty on
// first use. Register fills it once, Current hands out copies of the pointer, and ResetForTesting
// empties it so that Register can succeed again.
std::shared_ptr<Application>& registered()
{
    static std::shared_ptr<Application> application;
    return application;
}

} // namespace

void Application::SetVersion(int major, int minor, int bug, int non_release, int stage_code,
                             std::string long_version, std::string short_version, std::string package_info)
{
    m_major = major;
    m_minor = minor;
    m_bug = bug;
    m_non_release = non_release;
    m_stage_code = stage_code;
    m_long_version = std::move(long_version);
    m_short_version = std::move(short_version);
    m_package_info = std::move(package_info);
}

void Application::Register(std::shared_ptr<Application> application)
{
    // Null is refused before the slot is looked at, so an empty slot means that nothing is
    // registered.
    if (!application)
        throw NilObjectError(engine::Tr("The application object"));
    if (registered())
        throw Error(engine::Tr("Could not start the program."), engine::Tr("An application object is registered already."));
    registered() = std::move(application);
}

// The caller's copy shares ownership, so the object outlives a reset while the copy is held.
std::shared_ptr<Application> Application::Current() { return registered(); }

void Application::ResetForTesting() { registered().reset(); }

} // namespace fw
