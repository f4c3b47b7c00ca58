// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// An in-memory raster picture, shared by reference. Its pixels are 32-bit native-endian ARGB with
// premultiplied alpha (Cairo's ARGB32 layout), the form that both painting and JPEG export read
// without converting. Pictures may be larger than Cairo's 32767-pixel surface limit.

#include "engine/core/PictureMetadata.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <cstdlib>
#include <memory>
#include <string>
#include <optional>
#include <vector>

namespace engine {

class FileReference;

// A picture's width and height in pixels.
struct PictureSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const PictureSize&) const = default;
};

class Picture : public std::enable_shared_from_this<Picture> {
public:
    // How a large picture's memory is taken: all at once, when every pixel is about to be written;
    // or page by page as pixels are first written, when a decoder may stop early on a damaged file
    // that claims far more pixels than it holds.
    enum class Commit { AtOnce, AsWritten };

    // Allocates a picture of the given size with undefined pixels; throws engine::Error when the size
    // is zero, negative or more than this computer can hold. `spare_bytes` more are allocated after
    // the last row, for a decoder that first lands its data, larger than the pixels, in place.
    Picture(std::int64_t width, std::int64_t height, Commit commit = Commit::AtOnce, std::size_t spare_bytes = 0);

    // A picture that holds only `rows_held` rows at a time, for a decoder whose rows are taken by
    // a reader as they arrive: row y shares its memory with rows y ± rows_held, so the picture
    // costs a window of rows, however tall it is. Decoders make one when the sink of their rows
    // takes them in order (see RowSink::RowsToHold).
    struct Window {
        std::int64_t rows_held;
    };
    Picture(std::int64_t width, std::int64_t height, Window window);

    // Commits the memory of a picture made with Commit::AsWritten now, as Commit::AtOnce would
    // have, a slice of a few megabytes at a time; stops and returns false once `go_on` says no
    // (the rest is committed as it is written). Throws std::bad_alloc when memory runs out.
    bool CommitNow(const std::function<bool()>& go_on);

    std::int64_t Width() const noexcept { return m_width; }
    std::int64_t Height() const noexcept { return m_height; }
    std::size_t Stride() const noexcept { return static_cast<std::size_t>(m_width) * 4; }

    // How many rows the picture holds at once: its height, but for a window of rows.
    std::int64_t RowsHeld() const noexcept { return m_rows_held; }
    bool HoldsEveryRow() const noexcept { return m_rows_held == m_height; }

    std::uint32_t* Row(std::int64_t y) noexcept { return reinterpret_cast<std::uint32_t*>(m_pixels.get() + held(y) * Stride()); }
    const std::uint32_t* Row(std::int64_t y) const noexcept
    {
        return reinterpret_cast<const std::uint32_t*>(m_pixels.get() + held(y) * Stride());
    }
    // The rows one after the other (only in a picture that holds every row).
    std::uint8_t* Data() noexcept { return m_pixels.get(); }
    const std::uint8_t* Data() const noexcept { return m_pixels.get(); }

    // The embedded ICC colour profile the picture was decoded with, or empty.
    const std::vector<std::uint8_t>& IccProfile() const noexcept { return m_icc_profile; }
    void SetIccProfile(std::vector<std::uint8_t> profile) { m_icc_profile = std::move(profile); }

    // Whether every pixel is grey (its three colours equal) by the kind of its file — a grey PNG
    // or TIFF, a palette of greys —, known to the decoder before any row is there and set before
    // the first row is handed on: an encoder taking rows as they arrive writes a one-channel JPEG
    // at once, rather than keep grey rows aside until one shows colour.
    bool GreyThroughout() const noexcept { return m_grey_throughout; }
    void SetGreyThroughout() noexcept { m_grey_throughout = true; }

    // For a CMYK picture that had no colour profile of its own: the profile its colours were
    // converted through, or an empty path when none could be had (plain ink arithmetic then).
    // Nothing for any other picture.
    const std::optional<std::string>& AssumedCmykProfile() const noexcept { return m_assumed_cmyk_profile; }
    void SetAssumedCmykProfile(std::string path) { m_assumed_cmyk_profile = std::move(path); }

    // What the picture's file said about itself, ready for a JPEG file of it; null for none.
    const std::shared_ptr<const PictureMetadata>& Metadata() const noexcept { return m_metadata; }
    void SetMetadata(std::shared_ptr<const PictureMetadata> metadata) { m_metadata = std::move(metadata); }

    // Pixels per point the picture was made for: 1, or 2 for artwork drawn for screens of twice
    // the density, whose natural size is half its size in pixels.
    int PixelScale() const noexcept { return m_pixel_scale; }
    void SetPixelScale(int scale) noexcept { m_pixel_scale = scale; }

    // The format code for JPEG, the one format Save writes.
    static constexpr int kFormatJPEG = 151;

    // Writes the picture to the file in the format (kFormatJPEG) at a quality from 0 to 100, so
    // that a failure leaves the file as it was. Throws engine::Error headed "Could not save “name”."
    // for another format, a quality out of range, a picture too large for JPEG, or a failed write.
    // (A picture still being decoded is saved by SaveArrivingPicture.)
    void Save(const FileReference& file, int format, int quality) const;

    // Decodes a BMP, PNG or TIFF file into a new picture; throws engine::Error when it cannot.
    static std::shared_ptr<Picture> Open(const FileReference& file);

    // Who holds a picture, and so how much of the memory it may take: the window, which holds
    // several copies of a picture while one opens; a conversion (korvantile-convert), which holds
    // the JPEG file it makes and the picture; or a conversion whose picture arrives through a
    // window of rows, which holds little more than its JPEG file.
    enum class Holder { kWindow, kConversion, kConversionWindowed };
    // Largest number of pixels one picture may have on this computer, for its holder.
    static std::int64_t MaximumPixels(Holder holder = Holder::kWindow);

private:
    static void check_size(std::int64_t width, std::int64_t height, std::int64_t rows_held);
    void allocate(std::size_t bytes, Commit commit);
    std::int64_t held(std::int64_t y) const noexcept { return y < m_rows_held ? y : y % m_rows_held; }

    std::int64_t m_width;
    std::int64_t m_height;
    std::int64_t m_rows_held;
    // Large pictures get their own mapping, committed at once unless asked otherwise: the kernel
    // fills it in one pass, far cheaper than a fault on every page as a decoder first writes it.
    struct Release {
        std::size_t mapped_bytes; // 0 for memory from malloc
        void operator()(std::uint8_t* pixels) const noexcept;
    };
    std::unique_ptr<std::uint8_t, Release> m_pixels;
    std::vector<std::uint8_t> m_icc_profile;
    std::shared_ptr<const PictureMetadata> m_metadata;
    int m_pixel_scale = 1;
    bool m_grey_throughout = false;
    std::optional<std::string> m_assumed_cmyk_profile;
};

using PicturePtr = std::shared_ptr<Picture>;

// A new picture of the pixels as an orientation of TIFF's and EXIF's (1 to 8) says they are meant
// to be seen: 6, say, turns them a quarter clockwise. Of `width` × `height` pixels one row after
// the other; or of a picture that holds every row, whose colour profile and greyness go with it
// (not its metadata, which gives the size).
PicturePtr TurnedUpright(const std::uint32_t* pixels, std::int64_t width, std::int64_t height, int orientation,
                         Picture::Commit commit = Picture::Commit::AtOnce);
PicturePtr TurnedUpright(const Picture& picture, int orientation);

// Whether a native word's three colours are equal.
constexpr bool IsGreyPixel(std::uint32_t pixel)
{
    return ((pixel >> 16 ^ pixel >> 8) & 0xFF) == 0 && ((pixel >> 8 ^ pixel) & 0xFF) == 0;
}

// A sixteen-bit sample in eight bits, to the nearest (round(v × 255 / 65535), as PNG's readers
// narrow them too).
constexpr std::uint8_t EightBitsOf(std::uint16_t sample) { return static_cast<std::uint8_t>((sample + 128u) / 257u); }
static_assert(EightBitsOf(0) == 0 && EightBitsOf(128) == 0 && EightBitsOf(129) == 1 && EightBitsOf(65535) == 255);

// A pixel as pictures keep it, from straight-alpha channels.
constexpr std::uint32_t PremultipliedPixel(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a)
{
    auto premultiply = [a](std::uint32_t c) { return (c * a + 127) / 255; };
    return a << 24 | premultiply(r) << 16 | premultiply(g) << 8 | premultiply(b);
}

} // namespace engine
