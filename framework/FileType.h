// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A file-type filter for the file dialogs: a display name and file-name extensions without dots,
// separated by ";". While a filter exists the framework knows its extensions under its name, so
// the filter can travel as its string form.

#include <optional>
#include <string>
#include <vector>

namespace fw {

class FileType {
public:
    FileType();
    ~FileType();
    FileType(const FileType&) = delete;
    FileType& operator=(const FileType&) = delete;

    const std::string& Name() const noexcept { return m_name; }
    void SetName(std::string name);
    const std::string& Extensions() const noexcept { return m_extensions; }
    void SetExtensions(std::string extensions);

    operator std::string() const { return m_name; }

    // The extensions of the live filter with this name, split at ";".
    static std::optional<std::vector<std::string>> ExtensionsOf(const std::string& name);

private:
    std::string m_name;
    std::string m_extensions;
};

} // namespace fw
