// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Reading JPEG files back with libjpeg, to check what the program wrote.

#include "tests/support/Pictures.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace test {

using QuantTable = std::array<unsigned, 64>;

struct JpegFile {
    bool ok = false;
    int width = 0, height = 0, components = 0;
    int luma_h = 0, luma_v = 0;      // sampling factors of the first component
    QuantTable luma{}, chroma{};      // natural order
    bool jfif = false;
    std::string icc_profile;
    Rgba pixels;                      // decoded, opaque
};

JpegFile ReadJpeg(const std::string& path);
// The table libjpeg makes for a quality (0: luminance, 1: chrominance), natural order.
QuantTable LibjpegTable(int quality, int which);
// libjpeg's own optimisation of a file: its coefficients read and written again with Huffman
// tables made for them, as libjpeg makes them when it is asked to optimise (and restart markers
// where the file has them).
std::vector<std::uint8_t> LibjpegOptimised(const std::vector<std::uint8_t>& jpeg);
// The picture encoded by libjpeg in one go, as the program encodes it (slow integer DCT, colour
// at full resolution from quality 90 up and halved both ways below, one channel when `grey`).
std::vector<std::uint8_t> LibjpegEncoded(const Rgba& image, int quality, bool grey);
// A JPEG file from its first Huffman table to its end: the tables, the scan's header and its
// coded data (what tables made for the file change).
std::vector<std::uint8_t> FromHuffmanTablesOn(const std::vector<std::uint8_t>& jpeg);
// Peak signal-to-noise ratio of the colour channels, in decibels.
double Psnr(const Rgba& a, const Rgba& b);

} // namespace test
