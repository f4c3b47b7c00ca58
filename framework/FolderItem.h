// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A reference to a file path, as a file dialog returns it: the engine's file reference, with the
// dialogs that choose one.

#include "engine/front/FileReference.h"

#include <memory>
#include <string>

namespace fw {

class FolderItem : public engine::FileReference {
public:
    using engine::FileReference::FileReference;

    // Shows the modal open dialog, offering the files of the named file type; returns the chosen
    // file, or nothing when the user cancels. Throws fw::Error when no such file type exists.
    static std::shared_ptr<FolderItem> ShowOpenFileDialog(const std::string& file_type);
};

using FolderItemPtr = std::shared_ptr<FolderItem>;

// Shows the modal save dialog, offering the files of the named file type and suggesting a name,
// in `folder` when one is given; it asks before replacing a file. Returns the path as the user
// chose it, or nothing when the user cancels. Throws fw::Error when no such file type exists.
FolderItemPtr GetSaveFolderItem(const std::string& file_type, const std::string& suggested_name, const std::string& folder = {});

} // namespace fw
