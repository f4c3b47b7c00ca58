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

namespace {

std::vector<std::string> extensions_of(const std::string& file_type, const char* dialog)
{
    auto extensions = FileType::ExtensionsOf(file_type);
    if (!extensions)
        throw Error(std::string("Could not show the ") + dialog + " dialog.", "There is no file type named “" + file_type + "”.");
    return *extensions;
}

} // namespace

std::shared_ptr<FolderItem> FolderItem::ShowOpenFileDialog(const std::string& file_type)
{
    return Dialogs::Provider().ShowOpen(file_type, extensions_of(file_type, "open"));
}

FolderItemPtr GetSaveFolderItem(const std::string& file_type, const std::string& suggested_name)
{
    return Dialogs::Provider().ShowSave(file_type, extensions_of(file_type, "save"), suggested_name);
}

} // namespace fw
