// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the fuzzer's seed corpus: one small file of every variant the decoders read, and the
// hostile kinds, and files of every kind of metadata. Usage: korvantile-fuzz-corpus FOLDER
#include "tests/support/Fixtures.h"

#include <cstdio>
#include <filesystem>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    const std::size_t files = test::WriteEveryVariant(argv[1]).size() + test::WriteMetadataVariants(argv[1]).size();
    std::printf("%zu files written\n", files);
    return 0;
}
