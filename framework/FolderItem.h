#pragma once
// A reference to a file path, as a file dialog returns it.

#include "framework/Picture.h"

#include <memory>
#include <string>

namespace fw {

class PictureArrival;

class FolderItem {
public:
    explicit FolderItem(std::string native_path) : m_path(std::move(native_path)) {}

    const std::string& NativePath() const noexcept { return m_path; }
    // The file's name as a person reads it, whatever bytes the file system holds.
    std::string DisplayName() const;

    // Decodes the file into a new picture; throws fw::Error when it cannot.
    PicturePtr OpenAsPicture() const;
    // The same decode, run on a thread of its own: the picture is handed over while it arrives,
    // for a reader (Picture.Save) to work on its rows as they come. A picture wider or taller
    // than `largest_side` (when given) is refused from its header.
    std::unique_ptr<PictureArrival> OpenAsArrivingPicture(std::int64_t largest_side = 0) const;

    // Shows the modal open dialog, offering the files of the named file type; returns the chosen
    // file, or nothing when the user cancels. Throws fw::Error when no such file type exists.
    static std::shared_ptr<FolderItem> ShowOpenFileDialog(const std::string& file_type);

private:
    std::string m_path;
};

using FolderItemPtr = std::shared_ptr<FolderItem>;

// Shows the modal save dialog, offering the files of the named file type and suggesting a name;
// it asks before replacing a file. Returns the path as the user chose it, or nothing when the
// user cancels. Throws fw::Error when no such file type exists.
FolderItemPtr GetSaveFolderItem(const std::string& file_type, const std::string& suggested_name);

} // namespace fw
