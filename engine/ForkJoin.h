// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Work split into parts that run side by side, and the caller waits for them all: the one shape
// of it in the program (the Huffman coding's runs, a large paint's rows, the command line's
// workers).

#include <cstddef>
#include <functional>

namespace fw {

// Runs part(0) to part(parts - 1), each on a thread of its own but part(0), which runs on the
// caller's thread. Where the system has no thread to give (a limit on processes or on the address
// space), the parts that got none run on the caller's thread too, after part(0): slower, but all
// done. Returns once every part has returned, and then rethrows the first exception a part threw.
void RunParts(std::size_t parts, const std::function<void(std::size_t part)>& part);

} // namespace fw
