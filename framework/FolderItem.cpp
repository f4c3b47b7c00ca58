#include "framework/FolderItem.h"

#include "framework/Handles.h"
#include "framework/PictureArrival.h"
#include "framework/PictureDecoder.h"

namespace fw {

std::string FolderItem::DisplayName() const
{
    GCharPtr name(g_filename_display_basename(m_path.c_str()));
    return name.get();
}

PicturePtr FolderItem::OpenAsPicture() const { return DecodePictureFile(m_path); }

std::unique_ptr<PictureArrival> FolderItem::OpenAsArrivingPicture() const
{
    return std::make_unique<PictureArrival>([path = m_path](PictureArrival& arrival) { return DecodePictureFile(path, &arrival); });
}

} // namespace fw
