// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the fuzzer's seed corpus: one small file of every variant the decoders read, and the
// hostile kinds, files of every kind of metadata, and two PNGs large enough that, as a conversion
// takes their rows, the program's own reader unfilters them on a thread of their own (of one
// colour, so a few kilobytes compressed). Usage: korvantile-fuzz-corpus FOLDER
#include "tests/support/Fixtures.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

std::size_t write_large_pngs(const std::string& folder)
{
    test::Rgba plain{1700, 1700, {}};
    plain.pixels.resize(std::size_t{4} * 1700 * 1700);
    for (std::size_t i = 0; i < plain.pixels.size(); i += 4) {
        const std::uint8_t pixel[4] = {200, 120, 40, 180};
        std::copy(pixel, pixel + 4, plain.pixels.begin() + static_cast<long>(i));
    }
    for (const bool alpha : {false, true})
        test::WriteFile(folder + "/filters-large-" + (alpha ? "rgba" : "rgb") + ".png",
                        test::PngFile(plain, alpha, test::FilteredPngData(plain, alpha, {0, 1, 2, 3, 4}), 65536));
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    const std::size_t files =
        test::WriteEveryVariant(argv[1]).size() + test::WriteMetadataVariants(argv[1]).size() + write_large_pngs(argv[1]);
    std::printf("%zu files written\n", files);
    return 0;
}
