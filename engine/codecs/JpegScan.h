// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The coded data of a baseline JPEG's one scan, symbol by symbol: read with the file's Huffman
// tables into a compact form (JpegScanReading.cpp), and coded anew with other tables
// (JpegScanWriting.cpp). For the Huffman tables made for each picture (JpegHuffman.cpp).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace engine::jpegscan {

// A Huffman table of the file, ready for reading symbols: codes up to 9 bits long are found in
// one look-up, longer ones by their length (the standard's DECODE procedure).
struct ReadTable {
    bool defined = false;
    std::array<std::uint16_t, 512> quick{}; // (length << 8) | symbol, 0 for a longer code
    std::array<std::int32_t, 18> largest{}; // the largest code of each length, -1 for none
    std::array<std::int32_t, 18> first_index{};
    std::array<std::int32_t, 18> first_code{};
    std::vector<std::uint8_t> symbols;
};

constexpr int kQuickBits = 9;

// False when the lengths and symbols do not make a code.
bool make_read_table(const std::uint8_t* bits, const std::uint8_t* symbols, std::size_t count, ReadTable& table);

// The new codes of a table's symbols.
struct WriteTable {
    std::array<std::uint16_t, 256> code{};
    std::array<std::uint8_t, 256> length{};
};

// The codes of a table given as a DHT segment gives it: `bits[l]` codes of length l, the symbols
// in order of their codes.
WriteTable make_write_table(const std::uint8_t (&bits)[17], const std::vector<std::uint8_t>& symbols);

struct FrameComponent {
    std::uint8_t id = 0, h = 1, v = 1;
};
struct ScanComponent {
    int frame_index = 0;
    int dc = 0, ac = 0;
};

struct Scan {
    std::uint32_t width = 0, height = 0;
    std::vector<FrameComponent> frame;
    std::vector<ScanComponent> components;
    std::size_t data = 0; // where its coded data begins
};

// Which tables a scan's blocks use, unit by unit (an MCU, or one block of a scan of one
// component).
struct Layout {
    struct Part {
        int dc, ac, blocks;
    };
    std::uint64_t units = 0;
    std::vector<Part> parts;
};

// False when the scan names a table the file does not define.
std::optional<Layout> layout_of(const Scan& scan, const std::array<ReadTable, 8>& tables);

// Bytes that grow without being cleared or copied first (realloc moves a large block's pages).
class GrowingBytes {
public:
    std::uint8_t* data() const { return m_bytes.get(); }
    std::size_t size() const { return m_size; }
    // Throws std::bad_alloc.
    void resize(std::size_t size)
    {
        auto* grown = static_cast<std::uint8_t*>(std::realloc(m_bytes.get(), std::max<std::size_t>(size, 1)));
        if (!grown)
            throw std::bad_alloc();
        (void)m_bytes.release();
        m_bytes.reset(grown);
        m_size = size;
    }

private:
    std::unique_ptr<std::uint8_t, decltype(&std::free)> m_bytes{nullptr, &std::free};
    std::size_t m_size = 0;
};

// The scan's symbols in order, one byte each, with the bits that follow each symbol packed apart:
// the picture's coefficients kept compactly (about twice the coded data), so that coding them
// anew needs no second reading of the codes. And how often each table's symbols come.
struct Symbols {
    GrowingBytes symbols;
    std::vector<std::uint64_t> extra;
    std::array<std::array<std::uint64_t, 256>, 8> counts{};
    std::size_t data_end = 0; // where the marker after the data starts
    // Where each of kParts even runs of units begins (its first symbol, its first extra bit), so
    // that the runs can be coded anew side by side.
    static constexpr std::uint64_t kParts = 16;
    struct Start {
        std::uint64_t unit = 0, symbol = 0, extra_bit = 0;
    };
    std::vector<Start> starts;
};

// Reads every block of the scan's coded data (the 0xFF 0x00 stuffing taken out) into `out`.
// False when the data does not follow the tables or the frame, or is cut short. The bit buffers
// are local variables, so that they stay in registers.
//
// The bytes may still be being written: `more`, when given, waits until there are more than the
// number it is given and returns how many there are (no more than before once the writing ends).
bool read_symbols(const std::uint8_t* bytes, std::size_t available, std::size_t from, const Layout& layout,
                  const std::array<ReadTable, 8>& tables, Symbols& out, const std::function<std::size_t(std::size_t)>& more,
                  const std::function<bool()>& abandoned);

// The units from `start` up to `end` coded anew, as bits without stuffing: whole 32-bit words,
// and the bits after the last.
struct CodedBits {
    std::vector<std::uint32_t> words;
    std::uint32_t tail = 0;
    int tail_bits = 0;
};

// Codes the symbols anew: the runs of units side by side, one on each core there is (up to
// eight).
// `helpers_welcome`: whether threads of their own may be started for it.
std::vector<CodedBits> code_symbols(const Symbols& in, const Layout& layout, const std::array<WriteTable, 8>& codes, bool helpers_welcome);

// The most bytes the coded runs can take once joined: each byte stuffed, and the last one.
std::size_t most_bytes(const std::vector<CodedBits>& coded);

// Joins the coded runs at `to`, with the stuffing (each 0xFF followed by a zero byte) and the last
// byte filled with one bits; returns where they end.
std::uint8_t* join_coded(const std::vector<CodedBits>& coded, std::uint8_t* to);

} // namespace engine::jpegscan
