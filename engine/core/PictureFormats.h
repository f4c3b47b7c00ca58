// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The picture files the engine reads and writes: the formats that a file's first bytes announce
// (its content decides how it is read, never its name), and the limits of the JPEG files it writes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine {

enum class PictureFormat { kNone, kBmp, kPng, kTiff };

// The format that a file's first bytes (eight are enough) announce.
PictureFormat FormatOfStart(std::string_view start);

// The widest and tallest picture a JPEG file can hold (libjpeg's limit, below the format's 65535).
constexpr std::int64_t kLargestJpegSide = 65500;

// The largest colour profile a JPEG file can carry: 255 segments of 65519 bytes. A larger one is
// left out of the file.
constexpr std::size_t kLargestJpegProfile = 255u * 65519u;

// How the JPEG files written code their coefficients: with Huffman tables made for each picture's
// own data (about a sixth smaller; the symbols are kept as they are made and coded once the
// picture is complete), or with the tables the JPEG standard suggests (as they are made).
enum class HuffmanTables { kOptimal, kStandard };

// The press profile that CMYK pictures without a colour profile of their own are converted
// through, where it is installed: Ghostscript's default CMYK profile (Debian's libgs-common), a
// coated-paper press as most untagged CMYK files were separated for. Without it, such pictures
// are converted by plain ink arithmetic, their saturated colours far too bright.
inline const std::string kStandardCmykProfile = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

// Why the file at `path` cannot serve as that profile, in a sentence; empty when it can.
std::string CmykProfileRefusal(const std::string& path);

// How much of the colour the JPEG files written keep: at full resolution (4:4:4), halved both
// ways (4:2:0), or by the quality, full from 90 up and halved below. Fine colour edges and red
// text smear when it is halved; the files are larger when it is not.
enum class Chroma { kByQuality, kFull, kHalved };

// How the JPEG files written are coded, beside their quality.
struct JpegCoding {
    HuffmanTables tables = HuffmanTables::kOptimal;
    Chroma chroma = Chroma::kByQuality;
};

} // namespace engine
