// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/fuzz/EnginePath.h"

#include "engine/codecs/JpegEncoder.h"
#include "engine/core/Error.h"
#include "engine/core/PictureArrival.h"
#include "engine/front/FileReference.h"
#include "engine/front/Saving.h"
#include "framework/Graphics.h"

#include <algorithm>

namespace test {

bool TakeThroughEngine(const std::string& path)
{
    engine::PicturePtr picture;
    try {
        picture = engine::FileReference(path).OpenAsPicture();
    } catch (const engine::Error&) {
        return false;
    }
    // A picture its decoder says is grey throughout has not a pixel of colour (the JPEG encoder
    // takes its word for it).
    if (picture->GreyThroughout())
        for (std::int64_t y = 0; y < picture->Height(); ++y)
            if (!std::all_of(picture->Row(y), picture->Row(y) + picture->Width(), engine::IsGreyPixel))
                __builtin_trap();
    constexpr double kWidth = 1000, kHeight = 600;
    fw::SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(kWidth), static_cast<int>(kHeight)));
    fw::CairoPtr cr(cairo_create(surface.get()));
    fw::Graphics graphics(cr.get(), kWidth, kHeight);
    const auto w = static_cast<double>(picture->Width()), h = static_cast<double>(picture->Height());
    const double scale = fw::FitScale(w, h, kWidth, kHeight); // as the window paints, enlarging too
    graphics.DrawPicture(*picture, 0, 0, w * scale, h * scale, 0, 0, w, h);
    cairo_surface_flush(surface.get());
    if (picture->Width() <= engine::kLargestJpegSide && picture->Height() <= engine::kLargestJpegSide)
        engine::EncodeJpeg(*picture, 80);
    return true;
}

bool TakeThroughConverter(const std::string& path, const std::string& output)
{
    // As korvantile-convert takes a file: its first page as it is, then its last page (the
    // first, for a file of one) shrunk as --fit shrinks it, into a box that most pictures exceed.
    bool converted = false; // the first pass's JPEG was written
    engine::ConversionOptions conversion;
    conversion.largest_side = engine::kLargestJpegSide;
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            conversion.page = engine::FileReference(path).Pages() - 1;
            conversion.fit = {7, 5};
        }
        try {
            const auto arrival = engine::FileReference(path).OpenAsArrivingPicture(conversion);
            engine::SaveArrivingPicture(*arrival, engine::FileReference(output), engine::Picture::kFormatJPEG, 80);
            converted = converted || pass == 0;
        } catch (const engine::Error&) {
        }
    }
    return converted;
}

} // namespace test
