// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Reading what a TIFF or PNG file says about itself (EXIF, XMP, IPTC, PNG's text) and making the
// JPEG segments that carry it on. Metadata sits on the same hostile path as the pixels, but never
// stops a picture from opening: what cannot be read is left out, and the pixels go on.

#include "engine/core/PictureFormats.h"
#include "engine/core/PictureMetadata.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine {

// The largest XMP packet, and the largest text of any other kind, that is read at all; larger
// ones are left out unread.
constexpr std::size_t kLargestMetadataText = 4u << 20;

// The largest contents of one JPEG segment.
constexpr std::size_t kLargestJpegSegment = 65533;

// The headers that begin the JPEG segments of each kind.
inline constexpr std::string_view kExifHeader{"Exif\0\0", 6};
inline constexpr std::string_view kXmpHeader{"http://ns.adobe.com/xap/1.0/\0", 29};
inline constexpr std::string_view kXmpExtensionHeader{"http://ns.adobe.com/xmp/extension/\0", 35};
inline constexpr std::string_view kPhotoshopHeader{"Photoshop 3.0\0", 14};

inline bool StartsWith(const std::vector<std::uint8_t>& bytes, std::string_view prefix)
{
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                                                       [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

// The metadata of one file, as read: each kind empty when the file has none.
struct FileMetadata {
    // Reads the metadata of the TIFF or PNG file open on `fd` (nothing for other formats): of a
    // TIFF file's page whose directory is at `tiff_directory`, or of its first page for 0. Reads
    // only the metadata's own bytes, with pread, never the pixels.
    static FileMetadata Read(int fd, PictureFormat format, std::uint64_t tiff_directory = 0);

    // The segments that a JPEG of the picture, `width` × `height` pixels, upright, carries; made
    // by a module of its own (libkorvantile-metadata, with exiv2), loaded when first needed.
    std::shared_ptr<const PictureMetadata> ForJpeg(std::int64_t width, std::int64_t height) const;

    bool Empty() const;

    // The orientation that the EXIF of a PNG file gives (1 to 8, as in TIFF: 6 for a picture to
    // be turned a quarter clockwise to be seen); 1 when it gives none.
    int ExifOrientation() const;

    // One EXIF entry as a TIFF file holds it: its directory ("Image", "Photo" or "GPSInfo"),
    // tag, type and count, and its value's bytes in the file's byte order.
    struct Entry {
        std::string directory;
        std::uint16_t tag = 0;
        std::uint16_t type = 0;
        std::uint32_t count = 0;
        std::vector<std::uint8_t> value;
    };

    std::vector<std::uint8_t> exif;   // a TIFF structure, from a PNG file
    std::vector<Entry> entries;       // or entries, from a TIFF file
    bool big_endian = false;          // the entries' byte order
    std::string xmp;
    std::vector<std::uint8_t> iptc;   // IPTC datasets, or a Photoshop resource block holding them
    std::vector<std::pair<std::string, std::string>> text; // PNG text: keyword and UTF-8 value
    std::vector<PictureMetadata::LeftOut> left_out;         // what was not read, and why
    // Whether the decoder turns the pixels upright as the file's orientation says (TIFF), so that
    // the JPEG's orientation is 1; otherwise (PNG) the JPEG keeps the orientation of its source.
    bool turned_upright = false;
};

} // namespace engine
