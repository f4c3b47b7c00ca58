// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What a picture's file says about itself besides its pixels (camera, date taken, place, author,
// captions), made ready to go into a JPEG file of the picture.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace engine {

struct PictureMetadata {
    // The contents of the JPEG segments that carry it, each empty when the file had none:
    // EXIF ("Exif\0\0" and a TIFF structure) and XMP in APP1 segments, IPTC in an APP13 segment.
    std::vector<std::uint8_t> exif;
    std::vector<std::uint8_t> xmp;
    std::vector<std::uint8_t> iptc;
    // XMP too large for one segment goes on in APP1 segments of its own ("extended XMP"): the
    // packet above then holds its smaller properties and names the rest by its checksum.
    std::vector<std::vector<std::uint8_t>> xmp_extension;

    // Metadata of the file that a JPEG file of the picture will not carry, and why.
    struct LeftOut {
        std::string kind;        // "EXIF", "XMP", "IPTC" or "PNG text"
        std::size_t bytes = 0;   // its size, when it is left out for being too large
        bool damaged = false;    // it could not be read
    };
    std::vector<LeftOut> left_out;
    // Why none of it could be carried, when the module that writes it could not be loaded (the
    // same for every picture of a run); empty otherwise.
    std::string unavailable;
};

} // namespace engine
