// SPDX-License-Identifier: GPL-3.0-or-later
#include "framework/FileType.h"

#include <algorithm>
#include <sstream>

namespace fw {
namespace {

std::vector<const FileType*>& live_filters()
{
    static std::vector<const FileType*> filters;
    return filters;
}

} // namespace

FileType::FileType() { live_filters().push_back(this); }

FileType::~FileType() { std::erase(live_filters(), this); }

void FileType::SetName(std::string name) { m_name = std::move(name); }
void FileType::SetExtensions(std::string extensions) { m_extensions = std::move(extensions); }

std::optional<std::vector<std::string>> FileType::ExtensionsOf(const std::string& name)
{
    // The newest filter of a name wins, as the handler that made it is the one showing a dialog.
    auto& filters = live_filters();
    auto it = std::find_if(filters.rbegin(), filters.rend(), [&](const FileType* f) { return f->Name() == name; });
    if (it == filters.rend())
        return std::nullopt;
    std::vector<std::string> extensions;
    std::istringstream in((*it)->Extensions());
    for (std::string extension; std::getline(in, extension, ';');)
        if (!extension.empty())
            extensions.push_back(extension);
    return extensions;
}

} // namespace fw
