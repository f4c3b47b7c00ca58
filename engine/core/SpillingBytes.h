// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Bytes written once, in order, and read back: the first of them in memory, those beyond a limit
// in a scratch file that has no name (so that nothing is left behind however the program ends),
// in $TMPDIR or /tmp. What a very large picture's JPEG holds until it is complete (its symbols,
// the file itself) so takes the same memory whatever the picture's size. Where no scratch file
// can be made, or written, the bytes stay in memory.

#include "engine/core/FileDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace engine {

class SpillingBytes {
public:
    // Keeps up to `in_memory` bytes in memory; SIZE_MAX for all of them.
    explicit SpillingBytes(std::size_t in_memory = SIZE_MAX) : m_limit(in_memory) {}

    // Throws std::bad_alloc when the bytes fit neither in memory nor in the scratch file.
    void Append(const void* bytes, std::size_t size);
    std::size_t Size() const noexcept { return m_head.size() + m_spilled + m_tail.size(); }
    // How many of the bytes are in the scratch file.
    std::size_t Spilled() const noexcept { return m_spilled; }

    // Copies bytes `from` to `from + size` to `to`; 0, or the error reading the scratch file.
    int Read(std::size_t from, std::size_t size, void* to) const noexcept;
    // Writes every byte to the descriptor: 0, or the error that stopped it.
    int WriteTo(int fd) const noexcept;
    // All of them, in memory (for pictures known to be small).
    std::vector<std::uint8_t> Copy() const;

private:
    void spill(const std::uint8_t* bytes, std::size_t size);

    std::size_t m_limit;
    std::vector<std::uint8_t> m_head; // the first, up to the limit
    std::unique_ptr<FileDescriptor> m_scratch; // then these, in the scratch file
    std::size_t m_spilled = 0;
    bool m_scratch_failed = false;
    std::vector<std::uint8_t> m_tail; // and, once the scratch file failed, the rest
};

} // namespace engine
