// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Huffman tables made for a JPEG file's own data. libjpeg writes the tables the JPEG standard
// suggests, which suit no picture in particular; tables built from the picture's own symbol
// counts make the same file, the same coefficients and quantisation tables, about a sixth
// smaller. libjpeg can build them too, but only by holding every coefficient of the picture
// (two bytes a sample: 72 MiB for 24 megapixels); here libjpeg's Huffman coder is replaced by one
// that keeps the symbols it would code (about twice the coded data, set aside in a scratch file
// beyond a few megabytes), which are coded once the tables are known: what is held in memory does
// not grow with the picture, and nothing is coded twice.

#include "engine/codecs/JpegScan.h"
#include "engine/codecs/JpegStripes.h"
#include "engine/core/SpillingBytes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace engine {

// The symbols of a picture are held in memory up to this many bytes, and set aside in a scratch
// file beyond (see SpillingBytes).
constexpr std::size_t kSymbolsHeld = 16 << 20;

// The file of a picture whose symbols were kept in place of libjpeg's coding, appended to `out`:
// its head with tables made for the symbols and a restart interval of `interval` units (none for
// 0), then the symbols coded with those tables. False, `out` holding part of the file, when
// `stopped` says so between runs of symbols. Throws std::bad_alloc, and std::system_error when
// symbols set aside cannot be read back (then too `out` holds part of the file).
bool AppendWithOptimalHuffmanTables(const JpegHead& head, std::uint32_t interval, jpegscan::Symbols& symbols,
                                    const jpegscan::Layout& layout, SpillingBytes& out, const std::function<bool()>& stopped);

// Whether threads of their own may be started to code the runs side by side: not under a limit on
// the address space (ulimit -v), where each would reserve megabytes of it for its stack.
bool HuffmanThreadsWelcome();

// The code lengths of an optimal Huffman code for symbols 0 to 255 with these counts, no code
// longer than 16 bits and none all ones, as the standard's DHT segment gives them: `bits[l]` codes
// of length l (l = 1 to 16; bits[0] unused) and the symbols in order of their codes.
struct HuffmanTable {
    std::uint8_t bits[17]{};
    std::vector<std::uint8_t> symbols;
};
HuffmanTable OptimalHuffmanTable(const std::uint64_t (&counts)[256]);

} // namespace engine
