// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/core/PictureFormats.h"

namespace engine {

// Compares the start with each format's signature; one shorter than a signature cannot match it,
// so an empty start gives kNone.
PictureFormat FormatOfStart(std::string_view start)
{
    using namespace std::string_view_literals;
    if (start.starts_with("\x89PNG\r\n\x1a\n"sv))
        return PictureFormat::kPng;
    // The sv suffix counts the zero bytes: as a plain literal, "MM\0*" would end at "MM" and match
    // any start with those two letters.
    for (const std::string_view tiff : {"II*\0"sv, "MM\0*"sv, "II+\0"sv, "MM\0+"sv})
        if (start.starts_with(tiff))
            return PictureFormat::kTiff;
    return start.starts_with("BM"sv) ? PictureFormat::kBmp : PictureFormat::kNone;
}

} // namespace engine
