// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The coded data of a baseline JPEG's one scan, symbol by symbol: kept in a compact form as the
// encoder makes it (JpegScanKeeping.cpp), and coded with tables made for it once every symbol is
// counted (JpegScanWriting.cpp). For the Huffman tables made for each picture (JpegHuffman.cpp).

#include "engine/core/SpillingBytes.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <vector>

namespace engine::jpegscan {

// The new codes of a table's symbols.
struct WriteTable {
    std::array<std::uint16_t, 256> code{};
    std::array<std::uint8_t, 256> length{};
};

// The codes of a table given as a DHT segment gives it: `bits[l]` codes of length l, the symbols
// in order of their codes.
WriteTable make_write_table(const std::uint8_t (&bits)[17], const std::vector<std::uint8_t>& symbols);

// Which tables a scan's blocks use, unit by unit (an MCU, or one block of a scan of one
// component).
struct Layout {
    struct Part {
        int dc, ac, blocks;
    };
    std::uint64_t units = 0;
    std::vector<Part> parts;
};

// Values that grow without being cleared or copied first (realloc moves a large block's pages).
template <typename T>
class GrowingArray {
public:
    T* data() const { return m_values.get(); }
    std::size_t size() const { return m_size; }
    // Throws std::bad_alloc.
    void resize(std::size_t size)
    {
        auto* grown = static_cast<T*>(std::realloc(m_values.get(), std::max<std::size_t>(size, 1) * sizeof(T)));
        if (!grown)
            throw std::bad_alloc();
        (void)m_values.release();
        m_values.reset(grown);
        m_size = size;
    }

private:
    std::unique_ptr<T, decltype(&std::free)> m_values{nullptr, &std::free};
    std::size_t m_size = 0;
};
using GrowingBytes = GrowingArray<std::uint8_t>;

// The symbols of a run of units in order, one byte each, with the bits that follow each symbol
// packed apart: the picture's coefficients kept compactly (about twice the coded data) until the
// tables they are coded with are known. Runs are coded side by side. A block whose last AC
// coefficient is not zero has no end-of-block symbol (0x00): kBlockEndsFull ends it instead, a
// run of one zero with no value after it, which no scan has and which is coded with no bits. So
// each block's AC symbols end at the first that is zero but for its lowest bit of the run.
constexpr std::uint8_t kBlockEndsFull = 0x10;
struct SymbolRun {
    GrowingBytes symbols;
    // The extra bits, stored first byte first; ends with two zero words, so that the next eight
    // bytes are always there.
    GrowingArray<std::uint64_t> extra;
    bool restart_after = false; // a restart interval ends with it
    // Where it is in the scratch file, once it was set aside there (its vectors then empty).
    bool set_aside = false;
    std::size_t at = 0, symbol_count = 0, extra_words = 0;
    std::size_t Bytes() const { return symbols.size() + 8 * extra.size(); }
};

// The scan's symbols, run by run, and how often each table's symbols come. Runs are held in
// memory up to `hold_at_most` bytes; the others are set aside in a scratch file as they are
// made, so that a very large picture's take no more memory than a smaller one's.
struct Symbols {
    explicit Symbols(std::size_t held_at_most = SIZE_MAX) : hold_at_most(held_at_most) {}
    std::array<std::array<std::uint64_t, 256>, 8> counts{};
    std::vector<SymbolRun> runs;
    std::size_t hold_at_most;
    std::size_t held = 0;
    SpillingBytes set_aside{0};

    // Takes a run that is complete (throws std::bad_alloc).
    void Keep(SymbolRun&& run);
    // The run's symbols and extra bits, from memory or read back into `buffer`: 0, or the error
    // reading the scratch file.
    int Load(std::size_t index, SymbolRun& buffer, const SymbolRun*& loaded) const;
    // The bytes of every run, held or set aside.
    std::size_t TotalBytes() const;
};

// Keeps the symbols of a scan's blocks as the encoder makes them from their quantised
// coefficients, run by run, counted for the tables: what libjpeg would code with the standard's
// tables, in the compact form that is coded anew once the tables are known.
class SymbolKeeper {
public:
    SymbolKeeper(Symbols& out, const Layout& layout);

    // The next unit: each of its blocks' 64 coefficients in their natural order (rows of eight),
    // in the order of the layout's parts. Throws std::bad_alloc.
    void Unit(const std::int16_t* const* blocks);
    // After the last unit. Throws std::bad_alloc; false when the units were not as many as the
    // layout has.
    bool Finish();

private:
    void begin_run();
    void end_run();

    Symbols& m_out;
    const Layout& m_layout;
    std::size_t m_most_per_unit = 0;
    std::uint64_t m_per_run = 0, m_unit = 0, m_run_end = 0;
    std::array<int, 4> m_last_dc{}; // of each part's component
    SymbolRun m_run;
    std::size_t m_kept = 0, m_words = 0; // symbols and whole words of extra bits in the run
    std::uint64_t m_extra = 0;           // the extra bits after those words
    int m_extra_count = 0;
    std::size_t m_last_symbols = 0, m_last_extra = 0;
};

// Codes the symbols anew, the runs side by side on the cores there are (up to eight), and hands
// the coded data on in order, stuffed (each 0xFF followed by a zero byte), its last byte filled
// with one bits, as is the last of each restart interval, followed by its marker. `helpers_welcome`: whether threads of their own may be started for it. Runs held
// are let go once coded. Throws std::system_error when a run set aside cannot be read back.
void code_symbols(Symbols& in, const Layout& layout, const std::array<WriteTable, 8>& codes, bool helpers_welcome,
                  const std::function<void(const std::uint8_t* bytes, std::size_t size)>& hand_on);

} // namespace engine::jpegscan
