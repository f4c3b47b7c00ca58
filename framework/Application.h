// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The application class. A program derives one class from it, makes one instance at start-up and
// registers it as the process's application object.

#include <memory>
#include <string>

namespace fw {

class Application {
public:
    Application() = default;
    virtual ~Application() = default;
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Sets the version data, in this order.
    void SetVersion(int major, int minor, int bug, int non_release, int stage_code, std::string long_version,
                    std::string short_version, std::string package_info);

    int MajorVersion() const noexcept { return m_major; }
    int MinorVersion() const noexcept { return m_minor; }
    int BugVersion() const noexcept { return m_bug; }
    int NonReleaseVersion() const noexcept { return m_non_release; }
    int StageCode() const noexcept { return m_stage_code; }
    const std::string& LongVersion() const noexcept { return m_long_version; }
    const std::string& ShortVersion() const noexcept { return m_short_version; }
    const std::string& PackageInfo() const noexcept { return m_package_info; }

    // Checks that the display can be used by this build; nothing needs checking on GTK 3.
    virtual void DisplayDriverCheck() {}

    // Makes the object the process's application object; throws fw::Error when there is one already.
    static void Register(std::shared_ptr<Application> application);
    // The process's application object, or nothing before one is registered.
    static std::shared_ptr<Application> Current();
    // Forgets the application object (for tests that start the program several times).
    static void ResetForTesting();

private:
    int m_major = 0, m_minor = 0, m_bug = 0, m_non_release = 0, m_stage_code = 0;
    std::string m_long_version, m_short_version, m_package_info;
};

} // namespace fw
