// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Work in numbered units (a TIFF's strips or tiles, CMYK bands) done by several workers side by
// side and handed on one at a time, in order. Each worker has two slots, buffers of its own: it
// takes the next unit no one has taken, does it into a free slot, and goes on with the next while
// the unit waits its turn. Whoever finishes the unit whose turn it is hands it on, and every unit
// after it that is done, then frees their slots; a worker whose slots are both full waits. Only
// the one handing on ever waits for anyone downstream (the encoder making room for rows), and it
// holds nothing the others need but the slots it frees, so the one ordering that could deadlock
// is kept here. The one shape of ordered work in the program.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace engine {

class OrderedWork {
public:
    static constexpr std::size_t kSlotsEach = 2;

    // How many slots `workers` workers have: slots w * kSlotsEach to (w + 1) * kSlotsEach - 1
    // are worker w's.
    static constexpr std::size_t Slots(std::size_t workers) { return workers * kSlotsEach; }

    // Does units 0 to units - 1 on up to `workers` workers (see RunParts: worker 0 on the
    // caller's thread, and where no more threads can be had, fewer workers): `work(worker, slot,
    // unit)` side by side, then `hand_on(slot, unit)` in the order of the units, one at a time, on
    // whichever worker's thread. The first exception either throws stops every worker at its next
    // unit or wait, and is rethrown once all have ended.
    static void Run(std::uint64_t units, std::size_t workers,
                    const std::function<void(std::size_t worker, std::size_t slot, std::uint64_t unit)>& work,
                    const std::function<void(std::size_t slot, std::uint64_t unit)>& hand_on);
};

} // namespace engine
