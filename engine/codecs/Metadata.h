// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Reading what a TIFF or PNG file says about itself (EXIF, XMP, IPTC, PNG's text) and making the
// JPEG segments that carry it on. Metadata sits on the same hostile path as the pixels, but never
// stops a picture from opening: what cannot be read is left out, and the pixels go on.

#include "engine/PictureMetadata.h"
#include "engine/codecs/PictureDecoder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fw {

// The largest XMP packet, and the largest text of any other kind, that is read at all; larger
// ones are left out unread.
constexpr std::size_t kLargestMetadataText = 4u << 20;

// The largest contents of one JPEG segment.
constexpr std::size_t kLargestJpegSegment = 65533;

class FileMetadata {
public:
    // Reads the metadata of the TIFF or PNG file open on `fd` (nothing for other formats). Reads
    // only the metadata's own bytes, with pread, never the pixels.
    static FileMetadata Read(int fd, PictureFormat format);

    // The segments that a JPEG of the picture, `width` × `height` pixels, upright, carries.
    std::shared_ptr<const PictureMetadata> ForJpeg(std::int64_t width, std::int64_t height) const;

    bool Empty() const;

    // One EXIF entry as a TIFF file holds it: its directory ("Image", "Photo" or "GPSInfo"),
    // tag, type and count, and its value's bytes in the file's byte order.
    struct Entry {
        std::string directory;
        std::uint16_t tag = 0;
        std::uint16_t type = 0;
        std::uint32_t count = 0;
        std::vector<std::uint8_t> value;
    };

private:
    friend class MetadataGatherer;
    std::vector<std::uint8_t> m_exif;   // a TIFF structure, from a PNG file
    std::vector<Entry> m_entries;       // or entries, from a TIFF file
    bool m_big_endian = false;          // the entries' byte order
    std::string m_xmp;
    std::vector<std::uint8_t> m_iptc;   // IPTC datasets, or a Photoshop resource block holding them
    std::vector<std::pair<std::string, std::string>> m_text; // PNG text: keyword and UTF-8 value
    std::vector<PictureMetadata::LeftOut> m_left_out;
};

} // namespace fw
