// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Every modal dialog of the framework goes through one provider. The program gets GTK's file
// chooser and message dialog; tests install a scripted provider in their place.

#include "framework/FolderItem.h"

#include <memory>
#include <string>
#include <vector>

namespace fw {

class DialogProvider {
public:
    virtual ~DialogProvider() = default;
    // Returns the chosen file, or nothing when the user cancels.
    virtual FolderItemPtr ShowOpen(const std::string& filter_name, const std::vector<std::string>& extensions) = 0;
    // The save dialog starts in `folder`, or where the toolkit chooses when it is empty.
    virtual FolderItemPtr ShowSave(const std::string& filter_name, const std::vector<std::string>& extensions,
                                   const std::string& suggested_name, const std::string& folder) = 0;
    // Shows an error: the headline says what failed, the detail why.
    virtual void ShowMessage(const std::string& headline, const std::string& detail) = 0;
};

namespace Dialogs {

DialogProvider& Provider();
// Puts a provider in place of the current one and hands back the one it replaced.
std::unique_ptr<DialogProvider> Install(std::unique_ptr<DialogProvider> provider);
// The file-name pattern the file dialogs offer files of an extension with: the extension in any
// letter case, so a camera's "IMG_0001.PNG" is offered too ("png" gives "*.[pP][nN][gG]").
std::string ExtensionPattern(const std::string& extension);

} // namespace Dialogs
} // namespace fw
