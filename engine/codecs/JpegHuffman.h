// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Huffman tables made for a JPEG file's own data. libjpeg writes the tables the JPEG standard
// suggests, which suit no picture in particular; tables built from the picture's own symbol
// counts make the same file, the same coefficients and quantisation tables, about a sixth
// smaller. libjpeg can build them too, but only by holding every coefficient of the picture
// (two bytes a sample: 72 MiB for 24 megapixels); here the file is read back as it is written,
// into its symbols (about twice its coded data, and set aside in a scratch file beyond a few
// megabytes), which are coded anew once the tables are known: what is held in memory does not
// grow with the picture.

#include "engine/core/ForkJoin.h"
#include "engine/core/HandOver.h"
#include "engine/core/SpillingBytes.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace engine {

// The symbols of a file's coded data are held in memory up to this many bytes, and set aside in
// a scratch file beyond (see SpillingBytes).
constexpr std::size_t kSymbolsHeld = 16 << 20;

// The file with optimal Huffman tables, or an empty vector when it is not a baseline sequential
// JPEG of one scan without restart markers, as libjpeg writes one for this program (then the
// file stays as it is). Throws std::bad_alloc when memory runs out.
std::vector<std::uint8_t> WithOptimalHuffmanTables(std::span<const std::uint8_t> jpeg, std::size_t symbols_held = kSymbolsHeld);
// The same, appended to `out`: false, with nothing appended, when the file is not of the kind.
// Throws std::bad_alloc, and std::system_error when symbols set aside cannot be read back (then
// `out` holds part of the file).
bool AppendWithOptimalHuffmanTables(const std::uint8_t* jpeg, std::size_t size, SpillingBytes& out,
                                    std::size_t symbols_held = kSymbolsHeld);

// The same, made while libjpeg still writes the file: the coded data is read on a thread of its
// own as it is written (on a core the encoder leaves free), so that once the file is complete
// only the coding anew is left.
class OptimalHuffmanCoding {
public:
    // Reading starts at `bytes`, where the file is being written; they must stay where they are
    // until Finish, or Abandon. With `give_back`, the pages of coded data read are given back to
    // the system as the reading goes (the file is then held only as its symbols).
    OptimalHuffmanCoding(const std::uint8_t* bytes, bool give_back);
    ~OptimalHuffmanCoding();
    OptimalHuffmanCoding(const OptimalHuffmanCoding&) = delete;
    OptimalHuffmanCoding& operator=(const OptimalHuffmanCoding&) = delete;

    // The file's first `size` bytes are written, for good (from the writer's thread).
    void Written(std::size_t size);
    // The bytes are about to move, or the file is given up: the reading stops (never once pages
    // may have been given back, but to give up the file).
    void Abandon() noexcept;
    // The file is complete, `size` bytes at `jpeg` (the same place, unless it was abandoned): as
    // AppendWithOptimalHuffmanTables. Where pages were given back and the reading failed, the
    // file is lost: throws std::bad_alloc, or std::system_error.
    bool Finish(std::uint8_t* jpeg, std::size_t size, SpillingBytes& out);
    // After Finish: whether pages of the file were given back (it is then held nowhere else).
    bool GaveBackPages() const noexcept;

private:
    struct Reading;
    void read();

    const std::uint8_t* m_bytes;
    bool m_give_back;
    HandOver m_written; // in bytes
    std::unique_ptr<Reading> m_reading;
    PartBeside m_reader; // started once the rest is ready
};

// Whether threads of their own may be started for the tables (the reader above, and coding anew
// side by side): not under a limit on the address space (ulimit -v), where each would reserve
// megabytes of it for its stack.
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
