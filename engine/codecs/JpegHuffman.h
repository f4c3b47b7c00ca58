// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Huffman tables made for a JPEG file's own data. libjpeg writes the tables the JPEG standard
// suggests, which suit no picture in particular; tables built from the picture's own symbol
// counts make the same file, the same coefficients and quantisation tables, about a sixth
// smaller. libjpeg can build them too, but only by holding every coefficient of the picture
// (two bytes a sample: 72 MiB for 24 megapixels); here the finished file is read back twice
// instead (once to count, once to code anew), which holds only the new file beside it.

#include "engine/core/ForkJoin.h"
#include "engine/core/HandOver.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace engine {

// The file with optimal Huffman tables, or an empty vector when it is not a baseline sequential
// JPEG of one scan without restart markers, as libjpeg writes one for this program (then the
// file stays as it is). Throws std::bad_alloc when memory runs out.
std::vector<std::uint8_t> WithOptimalHuffmanTables(std::span<const std::uint8_t> jpeg);
// The same, written over the file where it is, in a buffer of `capacity` bytes: the new file's
// size, or 0 when the file is left as it was.
std::size_t WithOptimalHuffmanTablesInPlace(std::uint8_t* jpeg, std::size_t size, std::size_t capacity);

// The same, made while libjpeg still writes the file: the coded data is read on a thread of its
// own as it is written (on a core the encoder leaves free), so that once the file is complete
// only the coding anew is left.
class OptimalHuffmanCoding {
public:
    // Reading starts at `bytes`, where the file is being written; they must stay where they are
    // until Finish, or Abandon.
    explicit OptimalHuffmanCoding(const std::uint8_t* bytes);
    ~OptimalHuffmanCoding();
    OptimalHuffmanCoding(const OptimalHuffmanCoding&) = delete;
    OptimalHuffmanCoding& operator=(const OptimalHuffmanCoding&) = delete;

    // The file's first `size` bytes are written, for good (from the writer's thread).
    void Written(std::size_t size);
    // The bytes are about to move, or the file is given up: the reading stops.
    void Abandon() noexcept;
    // The file is complete, `size` bytes at `jpeg` (the same place, unless it was abandoned) in a
    // buffer of `capacity`: as WithOptimalHuffmanTablesInPlace.
    std::size_t Finish(std::uint8_t* jpeg, std::size_t size, std::size_t capacity);

private:
    struct Reading;
    void read();

    const std::uint8_t* m_bytes;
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
