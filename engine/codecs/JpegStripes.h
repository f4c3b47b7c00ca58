// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A large picture's JPEG is encoded in stripes side by side, each by libjpeg as a file of its own,
// and joined into one baseline file with a restart marker between them (the DC values are then
// predicted afresh in each stripe, as the standard has it after a restart). The pixels and the
// coefficients are those of the picture encoded in one go; the file is about as large (a marker
// and at most a byte of padding a stripe).

#include "engine/core/SpillingBytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace engine {

// The segments libjpeg writes before a scan's coded data, taken apart.
struct JpegHead {
    std::vector<std::uint8_t> segments; // from the start of the file on, but for the Huffman tables
    std::vector<std::uint8_t> tables;   // the Huffman tables' segments
    std::vector<std::uint8_t> scan;     // the scan's header
};

// The head of libjpeg's file of a picture's first stripe, as that of the whole picture's file: its
// frame `height` rows high. Nothing when it is not a baseline file of one scan.
std::optional<JpegHead> HeadOfStripes(std::span<const std::uint8_t> file, std::uint32_t height);

// Appends the head to `out` with these Huffman tables (segments as a DHT holds them), and a
// restart interval of `interval` units unless it is 0.
void AppendJpegHead(const JpegHead& head, std::span<const std::uint8_t> tables, std::uint32_t interval, SpillingBytes& out);

// A stripe's coded data in libjpeg's file of it: after the scan's header, up to the end of the
// file. Nothing when it is not a baseline file of one scan.
std::optional<std::span<const std::uint8_t>> ScanDataOf(std::span<const std::uint8_t> file);

} // namespace engine
