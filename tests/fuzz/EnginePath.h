#pragma once
// The whole path a picture file takes through the engine: opened as the window opens it, painted
// into a window-sized surface as the preview paints it, and encoded as JPEG in memory.

#include <string>

namespace test {

// Returns whether the file opened; a refusal (fw::Error) is an answer, not a failure.
bool TakeThroughEngine(const std::string& path);

} // namespace test
