// SPDX-License-Identifier: GPL-3.0-or-later
// Peak memory of one open (two decodes, as the window does) or one save, for comparison with the
// size of the decoded picture and of the file written.
// Usage: korvantile-peak-memory open FILE
//        korvantile-peak-memory save FILE OUTPUT QUALITY

#include "engine/front/FileReference.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The process's peak resident memory since the start or the last reset, in MiB.
double peak_mib()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    double kib = 0;
    while (status && std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1)
            break;
    if (status)
        std::fclose(status);
    return kib / 1024.0;
}

// Starts a new peak from the memory in use now.
void reset_peak()
{
    if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", clear);
        std::fclose(clear);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 2 ? argv[1] : "";
    if ((mode != "open" || argc != 3) && (mode != "save" || argc != 5)) {
        std::fprintf(stderr, "usage: %s open FILE | save FILE OUTPUT QUALITY\n", argv[0]);
        return 2;
    }
    reset_peak();
    const double before = peak_mib();
    auto picture = engine::FileReference(argv[2]).OpenAsPicture();
    const double picture_mib = static_cast<double>(picture->Width() * picture->Height() * 4) / (1 << 20);
    if (mode == "open") {
        auto second = engine::Picture::Open(engine::FileReference(argv[2]));
        std::printf("open %s: peak %.1f MiB over a start of %.1f MiB; one decoded picture is %.1f MiB\n", argv[2],
                    peak_mib() - before, before, picture_mib);
        return 0;
    }
    reset_peak();
    const double before_save = peak_mib();
    picture->Save(engine::FileReference(argv[3]), engine::Picture::kFormatJPEG, std::atoi(argv[4]));
    const double file_mib = static_cast<double>(std::filesystem::file_size(argv[3])) / (1 << 20);
    std::printf("save %s at %s: peak %.1f MiB over the %.1f MiB held with the picture open; the picture is "
                "%.1f MiB, the file %.1f MiB\n",
                argv[3], argv[4], peak_mib() - before_save, before_save, picture_mib, file_mib);
    return 0;
}
