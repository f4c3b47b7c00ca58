// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The coded data of a baseline JPEG's one scan, symbol by symbol: read with the file's Huffman
// tables into a compact form (JpegScanReading.cpp), and coded anew with other tables
// (JpegScanWriting.cpp). For the Huffman tables made for each picture (JpegHuffman.cpp).

#include "engine/core/SpillingBytes.h"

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

// The symbols of a run of units in order, one byte each, with the bits that follow each symbol
// packed apart: the picture's coefficients kept compactly (about twice the coded data), so that
// coding them anew needs no second reading of the codes. Runs are coded anew side by side.
struct SymbolRun {
    GrowingBytes symbols;
    std::vector<std::uint64_t> extra; // ends with two zero words, so that the next is always there
    // Where it is in the scratch file, once it was set aside there (its vectors then empty).
    bool set_aside = false;
    std::size_t at = 0, symbol_count = 0, extra_words = 0;
    std::size_t Bytes() const { return symbols.size() + 8 * extra.size(); }
};

// The scan's symbols, run by run, and how often each table's symbols come. Runs are held in
// memory up to `hold_at_most` bytes; the others are set aside in a scratch file as they are read,
// so that a very large picture's take no more memory than a smaller one's.
struct Symbols {
    explicit Symbols(std::size_t held_at_most = SIZE_MAX) : hold_at_most(held_at_most) {}
    std::array<std::array<std::uint64_t, 256>, 8> counts{};
    std::size_t data_end = 0; // where the marker after the data starts
    std::vector<SymbolRun> runs;
    std::size_t hold_at_most;
    std::size_t held = 0;
    SpillingBytes set_aside{0};

    // Takes a run that was read (throws std::bad_alloc).
    void Keep(SymbolRun&& run);
    // The run's symbols and extra bits, from memory or read back into `buffer`: 0, or the error
    // reading the scratch file.
    int Load(std::size_t index, SymbolRun& buffer, const SymbolRun*& loaded) const;
    // The bytes of every run, held or set aside.
    std::size_t TotalBytes() const;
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

// Codes the symbols anew, the runs side by side on the cores there are (up to eight), and hands
// the coded data on in order, stuffed (each 0xFF followed by a zero byte), its last byte filled
// with one bits. `helpers_welcome`: whether threads of their own may be started for it. Runs held
// are let go once coded. Throws std::system_error when a run set aside cannot be read back.
void code_symbols(Symbols& in, const Layout& layout, const std::array<WriteTable, 8>& codes, bool helpers_welcome,
                  const std::function<void(const std::uint8_t* bytes, std::size_t size)>& hand_on);

} // namespace engine::jpegscan
