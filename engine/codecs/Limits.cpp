// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/Limits.h"

#include "engine/core/Resources.h"
#include "engine/core/Rows.h"
#include "engine/core/Shrink.h"

#include <algorithm>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace engine {

// Judges from a header's figures whether a picture can be decoded, and gives decoders a descriptor
// and a file size to work with. CheckDeclaredSize tests the sides, then the memory, then whether
// the file's bytes could expand to that many pixels, and throws at the first test that fails. The
// descriptor from DuplicateAtStart belongs to the caller, who has to close it.
int DuplicateAtStart(int fd, const std::string& path)
{
    // A duplicate shares its file offset with `fd`, so the seek below moves both, and reading
    // through one moves the other.
    const int own = ::dup(fd);
    if (own < 0 || ::lseek(own, 0, SEEK_SET) != 0) {
        if (own >= 0)
            ::close(own);
        throw OpenError(path, Tr("The file cannot be read."));
    }
    return own;
}

Picture::Commit CheckDeclaredSize(const std::string& path, std::int64_t width, std::int64_t height, std::int64_t bits_per_pixel,
                                  std::uint64_t file_bytes, std::uint64_t expansion, const DecodeOptions& options)
{
    // Comes first because the tests below divide by the height and turn both sides into unsigned
    // numbers.
    if (width <= 0 || height <= 0)
        throw OpenError::Damaged(path, "the header gives a side of no pixels");
    const std::int64_t largest_side = options.largest_side;
    // A largest side of 0 or less sets no limit.
    if (largest_side > 0 && (width > largest_side || height > largest_side))
        throw OpenError(path, Format(Tr("The picture is {0} × {1} pixels; JPEG cannot hold a picture wider or taller "
                                        "than {2} pixels."),
                                     {std::to_string(width), std::to_string(height), std::to_string(largest_side)}));
    // A conversion may hold less than the picture: never less than its JPEG.
    const std::int64_t most = Picture::MaximumPixels(options.for_conversion ? Picture::Holder::kConversionWindowed : Picture::Holder::kWindow);
    const PictureSize fitted = FittedSize(width, height, options.fit);
    const bool shrunk = options.for_conversion && fitted != PictureSize{width, height};
    // Dividing avoids a product that could overflow: with most = 100 and height = 30, a width of 4
    // exceeds 3 and is refused, as 120 pixels would be.
    if (!shrunk && width > most / height)
        throw OpenError::TooLarge(path, width, height, most);
    if (shrunk) {
        // Shrinking holds the smaller picture and its JPEG, and rows of the larger one's width:
        // those passing from the decoder (a window of rows, at least one) and the decoder's own
        // two (up to eight bytes a pixel, before they become the picture's four).
        const std::int64_t rows = WindowRows(width, height, RowsAtOnce(width));
        // The 4 + 3 are bytes for each pixel of the smaller picture: four for the picture, three
        // for its JPEG.
        const std::int64_t bytes = rows * 4 * width + 2 * width * std::max<std::int64_t>(bits_per_pixel, 32) / 8 +
                                   (4 + 3) * fitted.width * fitted.height;
        if (bytes > UsableMemory())
            throw OpenError(path, Format(Tr("The picture is {0} × {1} pixels; shrinking it would take {2} MB of memory, more "
                                            "than this computer can give ({3} MB)."),
                                         {std::to_string(width), std::to_string(height), std::to_string(bytes >> 20),
                                          std::to_string(UsableMemory() >> 20)}));
    }
    constexpr std::int64_t kAlwaysPlausiblePixels = 4 << 20;
    // Each row is rounded up to whole bytes: 9 pixels of one bit take 2.
    const auto row_bytes = (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(bits_per_pixel) + 7) / 8;
    std::uint64_t raw_bytes = 0; // beyond any file when it is beyond counting (a picture shrunk is bounded by no memory)
    if (__builtin_mul_overflow(row_bytes, static_cast<std::uint64_t>(height), &raw_bytes))
        raw_bytes = std::numeric_limits<std::uint64_t>::max();
    // 10000 × 10000 pixels of 24 bits are 300,000,000 bytes; at an expansion of 1032 the file
    // needs at least 290,697.
    if (width * height > kAlwaysPlausiblePixels && raw_bytes / expansion > file_bytes)
        throw OpenError(path, Format(TrPlural("The file says the picture is {0} × {1} pixels, but at {2} byte it is far "
                                              "too small to hold a picture that size; it is damaged.",
                                              "The file says the picture is {0} × {1} pixels, but at {2} bytes it is far "
                                              "too small to hold a picture that size; it is damaged.",
                                              file_bytes),
                                     {std::to_string(width), std::to_string(height), std::to_string(file_bytes)}));
    constexpr std::uint64_t kOrdinaryCompression = 16;
    // For those same 300,000,000 bytes, a file under 18,750,000 gets AsWritten.
    return raw_bytes / kOrdinaryCompression > file_bytes ? Picture::Commit::AsWritten : Picture::Commit::AtOnce;
}

std::uint64_t FileSize(int fd)
{
    struct stat info {};
    // A failed fstat gives 0 too, the same as an empty file.
    return ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

} // namespace engine
