// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Work split into parts that run side by side, and the caller waits for them all: the one shape
// of it in the program (the Huffman coding's runs, a large paint's rows, the command line's
// workers, the readers of ordered work). Beside it, its two halves apart: a part started now
// and joined later (a decode beside its encoder, the work behind an inflater), and work let go
// to run to its end on its own. Every thread the engine has comes from here.

#include <cstddef>
#include <functional>
#include <thread>

namespace engine {

// Runs part(0) to part(parts - 1), each on a thread of its own but part(0), which runs on the
// caller's thread. Where the system has no thread to give (a limit on processes or on the address
// space), the parts that got none run on the caller's thread too, after part(0): slower, but all
// done. Returns once every part has returned, and then rethrows the first exception a part threw.
void RunParts(std::size_t parts, const std::function<void(std::size_t part)>& part);

// A part that runs beside the caller once started, until it is joined (at the latest when this
// goes).
class PartBeside {
public:
    PartBeside() = default;
    ~PartBeside() { Join(); }
    PartBeside(const PartBeside&) = delete;
    PartBeside& operator=(const PartBeside&) = delete;

    // Starts the part on a thread of its own, once; false, having done nothing, where the system
    // has no thread to give: the caller then does the work its own way.
    bool Start(std::function<void()> part);
    // Waits for the part to end; at once when it was never started.
    void Join();

private:
    std::thread m_thread;
};

// Runs the work on a thread of its own that no one waits for; false, having done nothing, where
// the system has no thread to give. The work must hold what it uses.
bool RunDetached(std::function<void()> work);

} // namespace engine
