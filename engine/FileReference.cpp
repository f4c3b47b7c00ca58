#include "engine/FileReference.h"

#include "engine/Handles.h"
#include "engine/PictureArrival.h"
#include "engine/codecs/Limits.h"
#include "engine/codecs/PictureDecoder.h"

namespace fw {

std::string DisplayNameOf(const std::string& path)
{
    GCharPtr name(g_filename_display_basename(path.c_str()));
    return name.get();
}

PicturePtr FileReference::OpenAsPicture() const { return DecodePictureFile(m_path); }

std::unique_ptr<PictureArrival> FileReference::OpenAsArrivingPicture(std::int64_t largest_side) const
{
    return std::make_unique<PictureArrival>([path = m_path, largest_side](PictureArrival& arrival) {
        const LargestSide limit(largest_side);
        return DecodePictureFile(path, &arrival);
    });
}

} // namespace fw
