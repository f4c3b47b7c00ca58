/*
 * Gives a file its display name and opens it as a picture, either at once or through a
 * PictureArrival.
 */
#include "framework/FolderItem.h"

#include "framework/Handles.h"
#include "framework/OpenError.h"
#include "framework/PictureArrival.h"
#include "framework/PictureDecoder.h"

namespace fw {

std::string FolderItem::DisplayName() const
{
    GCharPtr name(g_filename_display_basename(m_path.c_str()));
    return name.get();
}

PicturePtr FolderItem::OpenAsPicture() const { return DecodePictureFile(m_path); }

std::unique_ptr<PictureArrival> FolderItem::OpenAsArrivingPicture(std::int64_t largest_side) const
{
    return std::make_unique<PictureArrival>([path = m_path, largest_side](PictureArrival& arrival) {
        // The limit belongs to the thread that runs this function, so it is set here and not by
        // the caller.
        const LargestSide limit(largest_side);
        return DecodePictureFile(path, &arrival);
    });
}

} // namespace fw
