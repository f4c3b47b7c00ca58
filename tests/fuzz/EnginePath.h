// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The paths a picture file takes through the engine: opened as the window opens it, painted into
// a window-sized surface as the preview paints it, and encoded as JPEG in memory; or converted as
// korvantile-convert converts it.

#include <string>

namespace test {

// Returns whether the file opened; a refusal (engine::Error) is an answer, not a failure.
bool TakeThroughEngine(const std::string& path);

// The path korvantile-convert takes: the file decoded on a thread of its own while its rows are
// encoded as they arrive, then written safely as `output`; then its last page, shrunk as --fit
// shrinks it. Returns whether the first JPEG was written; a refusal is an answer, not a failure.
bool TakeThroughConverter(const std::string& path, const std::string& output);

} // namespace test
