#include "framework/FolderItem.h"

#include "framework/Dialogs.h"
#include "framework/Error.h"
#include "framework/FileType.h"
#include "framework/Handles.h"
#include "framework/PictureDecoder.h"

namespace fw {

std::string FolderItem::DisplayName() const
{
    GCharPtr name(g_filename_display_basename(m_path.c_str()));
    return name.get();
}

PicturePtr FolderItem::OpenAsPicture() const { return DecodePictureFile(m_path); }

std::shared_ptr<FolderItem> FolderItem::ShowOpenFileDialog(const std::string& file_type)
{
    auto extensions = FileType::ExtensionsOf(file_type);
    if (!extensions)
        throw Error("Could not show the open dialog.", "There is no file type named “" + file_type + "”.");
    return Dialogs::Provider().ShowOpen(file_type, *extensions);
}

} // namespace fw
