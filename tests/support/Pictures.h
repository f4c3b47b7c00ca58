// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Pictures made by the tests, files written from them, and comparisons.

#include "engine/core/Picture.h"
#include "engine/core/PictureArrival.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace test {

// Runs the check as an ordinary user (uid 65534, in a child process) when the tests run as root,
// who may read and write anything; as it is otherwise. Returns what the check returned.
bool AsOrdinaryUser(const std::function<bool()>& check);

// Whether a thread of this process waits, in an open for writing, for a lease on the file to be
// let go (as /proc/locks shows).
bool LeaseBeingBroken();

// Whether this process may take a read lease on a file in `folder`: on its own files, on a file
// system that keeps leases.
bool LeasesWork(const std::string& folder);

// A folder of its own for a test, removed with everything in it at the end.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Straight-alpha RGBA pixels, four bytes a pixel, rows without padding.
struct Rgba {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    const std::uint8_t* at(int x, int y) const { return &pixels[(static_cast<std::size_t>(y) * width + x) * 4]; }
    std::uint8_t* at(int x, int y) { return &pixels[(static_cast<std::size_t>(y) * width + x) * 4]; }
};

// A photo-like pattern: gradients, a sharp edge and some noise; opaque unless `with_alpha`.
Rgba Gradient(int width, int height, bool with_alpha = false);
// A picture holding the pixels (premultiplied as pictures keep them).
engine::PicturePtr ToPicture(const Rgba& image);
// The arriving picture's rows taken one by one, in order, as korvantile-convert's encoder takes
// them, copied into a whole picture; `lead`, when given, gets the most rows the decoder ever had
// final beyond those taken. Throws the decoder's error.
engine::PicturePtr TakeRowsInOrder(engine::PictureArrival& arrival, std::int64_t* lead = nullptr);
// The picture's pixels with the premultiplication undone.
Rgba ToRgba(const engine::Picture& picture);

void WritePng(const std::string& path, const Rgba& image, bool with_alpha = false);
std::vector<std::uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);
// A copy of the file at `from` cut short at half its length, as an interrupted copy leaves it.
void WriteFirstHalf(const std::string& from, const std::string& to);
// The names of the files in a folder (hidden ones too), sorted.
std::vector<std::string> FilesIn(const std::string& folder);

// The largest difference of any channel between a decoded picture and the straight-alpha pixels
// it should hold, compared premultiplied as the picture keeps them.
int Difference(const engine::Picture& picture, const Rgba& expected);

// The largest difference of any channel between two pictures of the same size (alpha included;
// colour ignored where both are fully transparent).
int MaxDifference(const Rgba& a, const Rgba& b);

} // namespace test
