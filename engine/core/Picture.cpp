// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/core/Picture.h"

#include "engine/core/Error.h"
#include "engine/core/ForkJoin.h"
#include "engine/core/Resources.h"
#include "engine/core/Translation.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cstdlib>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace engine {
namespace {

// While a picture opens, the program holds up to four copies of it at four bytes a pixel: the
// window's current picture and the image well's, the previous current picture, and the decoder's
// own buffer. A picture may use the memory the program can have, divided among those copies.
constexpr std::int64_t kBytesPerPixelAtPeak = 16;
// A conversion holds the JPEG file it makes (room for three bytes a pixel is taken) and a
// byte a pixel more at most for the decoder's and encoder's own rows; and the picture's own four
// bytes a pixel unless it arrives through a window of rows.
constexpr std::int64_t kBytesPerPixelConverted = 4;
constexpr std::int64_t kBytesPerPixelConvertedWhole = kBytesPerPixelConverted + 4;

} // namespace

std::int64_t Picture::MaximumPixels(Holder holder)
{
    static const std::int64_t memory = UsableMemory();
    switch (holder) {
    case Holder::kConversion: return memory / kBytesPerPixelConvertedWhole;
    case Holder::kConversionWindowed: return memory / kBytesPerPixelConverted;
    case Holder::kWindow: break;
    }
    return memory / kBytesPerPixelAtPeak;
}

namespace {

// Commits a new mapping's memory in slices of a few megabytes. Each slice is one call into the
// kernel, far cheaper than a fault on every page as a decoder first writes it; slices rather
// than the whole mapping at once, because the process's other threads cannot map or fault in
// memory meanwhile, and the window's thread must go on painting while a picture is decoded.
// False when `go_on` said no before the last slice.
bool populate(std::uint8_t* pixels, std::size_t bytes, const std::function<bool()>& go_on = {})
{
#ifdef MADV_POPULATE_WRITE
    constexpr std::size_t kSlice = 16u << 20;
    for (std::size_t at = 0; at < bytes; at += kSlice) {
        if (go_on && !go_on())
            return false;
        if (::madvise(pixels + at, std::min(kSlice, bytes - at), MADV_POPULATE_WRITE) != 0) {
            if (errno == ENOMEM)
                throw std::bad_alloc();
            return true; // an older kernel: the pages are committed as they are written
        }
    }
#else
    (void)pixels;
    (void)bytes;
    (void)go_on;
#endif
    return true;
}

} // namespace

Picture::Picture(std::int64_t width, std::int64_t height, Commit commit, std::size_t spare_bytes)
    : m_width(width), m_height(height), m_rows_held(height)
{
    check_size(width, height, height);
    allocate(static_cast<std::size_t>(width * height * 4) + spare_bytes, commit);
}

Picture::Picture(std::int64_t width, std::int64_t height, Window window)
    : m_width(width), m_height(height), m_rows_held(std::clamp<std::int64_t>(window.rows_held, 1, std::max<std::int64_t>(height, 1)))
{
    check_size(width, height, m_rows_held);
    // Written again and again: memory of its own only when the window is large.
    allocate(static_cast<std::size_t>(width * m_rows_held * 4), Commit::AsWritten);
}

bool Picture::CommitNow(const std::function<bool()>& go_on)
{
    const std::size_t mapped = m_pixels.get_deleter().mapped_bytes;
    return mapped == 0 || populate(m_pixels.get(), mapped, go_on);
}

void Picture::check_size(std::int64_t width, std::int64_t height, std::int64_t rows_held)
{
    constexpr std::int64_t kSideLimit = std::numeric_limits<int>::max() / 4;
    if (width <= 0 || height <= 0)
        throw Error(Tr("Could not make a picture."), Tr("A picture needs a width and a height of at least one pixel."));
    // The last guard against a size no decoder should have let through: the most that any holder
    // may have (each decoder judges the size for its own holder from the file's header first).
    // Through a window of rows, the rows it holds: a picture shrunk as it arrives may be larger
    // than any that could be held whole.
    const std::int64_t most = MaximumPixels(rows_held >= height ? Holder::kConversion : Holder::kConversionWindowed);
    if (width > kSideLimit || height > kSideLimit || width * std::min(rows_held, height) > most)
        throw Error(Tr("Could not make a picture."),
                    Format(Tr("A picture of {0} × {1} pixels is more than this computer can hold."),
                           {std::to_string(width), std::to_string(height)}));
}

void Picture::allocate(std::size_t bytes, Commit commit)
{
    constexpr std::size_t kOwnMappingBytes = 4u << 20;
    if (bytes >= kOwnMappingBytes) {
        void* pixels = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pixels == MAP_FAILED)
            throw std::bad_alloc();
        m_pixels = {static_cast<std::uint8_t*>(pixels), Release{bytes}};
        ::madvise(pixels, bytes, MADV_HUGEPAGE);
        if (commit == Commit::AtOnce)
            populate(m_pixels.get(), bytes);
    } else {
        void* pixels = std::malloc(bytes);
        if (!pixels)
            throw std::bad_alloc();
        m_pixels = {static_cast<std::uint8_t*>(pixels), Release{}};
    }
}

void Picture::Release::operator()(std::uint8_t* pixels) const noexcept
{
    if (!mapped_bytes) {
        std::free(pixels);
        return;
    }
    // Handing back a gigabyte takes the kernel a tenth of a second or more: long for the window's
    // thread, which drops the old picture as a new one opens, and must go on painting.
    constexpr std::size_t kReleasedAside = 256u << 20;
    try {
        if (mapped_bytes >= kReleasedAside && RunDetached([pixels, bytes = mapped_bytes] { ::munmap(pixels, bytes); }))
            return;
    } catch (...) {
        // no memory for the work: here, then
    }
    ::munmap(pixels, mapped_bytes); // no thread to spare either
}

PicturePtr TurnedUpright(const std::uint32_t* pixels, std::int64_t width, std::int64_t height, int orientation,
                         Picture::Commit commit)
{
    const bool across = orientation >= 5 && orientation <= 8; // rows become columns
    auto turned = std::make_shared<Picture>(across ? height : width, across ? width : height, commit);
    for (std::int64_t y = 0; y < turned->Height(); ++y) {
        std::uint32_t* out = turned->Row(y);
        for (std::int64_t x = 0; x < turned->Width(); ++x) {
            // Where in the stored pixels the pixel seen at (x, y) is.
            std::int64_t sx = x, sy = y;
            switch (orientation) {
            case 2: sx = width - 1 - x; break;
            case 3: sx = width - 1 - x, sy = height - 1 - y; break;
            case 4: sy = height - 1 - y; break;
            case 5: sx = y, sy = x; break;
            case 6: sx = y, sy = height - 1 - x; break;
            case 7: sx = width - 1 - y, sy = height - 1 - x; break;
            case 8: sx = width - 1 - y, sy = x; break;
            default: break;
            }
            out[x] = pixels[sy * width + sx];
        }
    }
    return turned;
}

PicturePtr TurnedUpright(const Picture& picture, int orientation)
{
    auto turned = TurnedUpright(reinterpret_cast<const std::uint32_t*>(picture.Data()), picture.Width(), picture.Height(),
                                orientation);
    turned->SetIccProfile(picture.IccProfile());
    if (picture.GreyThroughout())
        turned->SetGreyThroughout();
    turned->SetPixelScale(picture.PixelScale());
    return turned;
}

} // namespace engine
