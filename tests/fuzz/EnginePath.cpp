#include "tests/fuzz/EnginePath.h"

#include "framework/Error.h"
#include "framework/FolderItem.h"
#include "framework/Graphics.h"
#include "framework/Handles.h"
#include "framework/JpegEncoder.h"
#include "framework/PictureArrival.h"

#include <algorithm>

namespace test {

bool TakeThroughEngine(const std::string& path)
{
    fw::PicturePtr picture;
    try {
        picture = fw::FolderItem(path).OpenAsPicture();
    } catch (const fw::Error&) {
        return false;
    }
    constexpr double kWidth = 1000, kHeight = 600;
    fw::SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(kWidth), static_cast<int>(kHeight)));
    fw::CairoPtr cr(cairo_create(surface.get()));
    fw::Graphics graphics(cr.get(), kWidth, kHeight);
    const auto w = static_cast<double>(picture->Width()), h = static_cast<double>(picture->Height());
    const double scale = std::min({kWidth / w, kHeight / h, 1.0});
    graphics.DrawPicture(*picture, 0, 0, w * scale, h * scale, 0, 0, w, h);
    cairo_surface_flush(surface.get());
    if (picture->Width() <= fw::kLargestJpegSide && picture->Height() <= fw::kLargestJpegSide)
        fw::EncodeJpeg(*picture, 80);
    return true;
}

bool TakeThroughConverter(const std::string& path, const std::string& output)
{
    try {
        const auto arrival = fw::FolderItem(path).OpenAsArrivingPicture(fw::kLargestJpegSide);
        arrival->Picture()->Save(fw::FolderItem(output), fw::Picture::kFormatJPEG, 80, arrival.get());
        return true;
    } catch (const fw::Error&) {
        return false;
    }
}

} // namespace test
