// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Work done on a thread of its own behind the thread that gives it: each time more has been given
// (bytes inflated, say), the work runs over all given so far, and the giver can wait for it to
// catch up. The two meet through a hand-over.

#include "engine/core/ForkJoin.h"
#include "engine/core/HandOver.h"

#include <cstdint>
#include <functional>

namespace engine {

class WorkBehind {
public:
    // `work` is given how much has been given so far; it returns false to stop for good (and may
    // throw DecodeCancelled, which stops it too).
    explicit WorkBehind(std::function<bool(std::uint64_t)> work);
    // Finishes the work.
    ~WorkBehind();
    WorkBehind(const WorkBehind&) = delete;
    WorkBehind& operator=(const WorkBehind&) = delete;

    // More has been given, `given` in all; false once the work has stopped for good. (Where no
    // thread could be had for the work, it is done here, on the giver's thread.)
    bool Given(std::uint64_t given);
    // Waits until the work has done all of `given`; false when it stopped for good.
    bool CatchUp(std::uint64_t given) { return m_handed.WaitUntilTaken(static_cast<std::int64_t>(given)); }
    // Nothing more is given: waits until the work has done all that was; false when it stopped.
    bool Finish();

private:
    void run();

    std::function<bool(std::uint64_t)> m_work;
    HandOver m_handed;
    bool m_here = false; // no thread of its own: the work is done as it is given
    PartBeside m_thread;
};

} // namespace engine
