// SPDX-License-Identifier: GPL-3.0-or-later
// A large picture's JPEG, encoded in stripes side by side and joined with restart markers: the
// same file whatever the cores that encode it, and the same pixels as libjpeg's file of the
// picture encoded in one go.

#include "engine/codecs/JpegEncoder.h"
#include "tests/support/Jpeg.h"
#include "tests/support/Pictures.h"

#include <gtest/gtest.h>

#include <random>
#include <sched.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Smooth colour with noise over it, of a size that is no whole number of blocks either way.
test::Rgba photo(int width, int height, bool grey)
{
    test::Rgba image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    std::mt19937 random(7);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = image.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
            const int noise = static_cast<int>(random() % 41) - 20;
            p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / width + noise, 0, 255));
            p[1] = grey ? p[0] : static_cast<std::uint8_t>(std::clamp(y * 255 / height - noise, 0, 255));
            p[2] = grey ? p[0] : static_cast<std::uint8_t>(std::clamp((x + y) % 256 + noise / 2, 0, 255));
            p[3] = 255;
        }
    return image;
}

// Whether the file has a restart interval and a restart marker in its coded data.
bool has_restarts(const Bytes& jpeg)
{
    bool interval = false;
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at + 1] != 0xDA) {
        interval = interval || jpeg[at + 1] == 0xDD;
        at += 2 + static_cast<std::size_t>(jpeg[at + 2] << 8 | jpeg[at + 3]);
    }
    for (; at + 1 < jpeg.size(); ++at)
        if (jpeg[at] == 0xFF && jpeg[at + 1] >= 0xD0 && jpeg[at + 1] <= 0xD7)
            return interval;
    return false;
}

// The calling thread (and the encoder's, which it starts) limited to its first `count` cores.
class CoresLimited {
public:
    explicit CoresLimited(int count)
    {
        sched_getaffinity(0, sizeof m_before, &m_before);
        cpu_set_t fewer;
        CPU_ZERO(&fewer);
        for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < count; ++cpu)
            if (CPU_ISSET(cpu, &m_before)) {
                CPU_SET(cpu, &fewer);
                ++kept;
            }
        sched_setaffinity(0, sizeof fewer, &fewer);
    }
    ~CoresLimited() { sched_setaffinity(0, sizeof m_before, &m_before); }
    CoresLimited(const CoresLimited&) = delete;
    CoresLimited& operator=(const CoresLimited&) = delete;

private:
    cpu_set_t m_before;
};

TEST(JpegStripes, TheFileIsTheSameWhateverTheCores)
{
    const auto picture = test::ToPicture(photo(1500, 1003, false));
    for (const auto tables : {engine::HuffmanTables::kOptimal, engine::HuffmanTables::kStandard}) {
        SCOPED_TRACE(tables == engine::HuffmanTables::kOptimal ? "tables made for the picture" : "the standard's tables");
        Bytes one;
        for (const int cores : {1, 2, 4}) {
            SCOPED_TRACE(cores);
            const CoresLimited limited(cores);
            const Bytes jpeg = engine::EncodeJpeg(*picture, 80, {.tables = tables}).Copy();
            if (one.empty())
                one = jpeg;
            EXPECT_EQ(jpeg, one);
        }
        EXPECT_TRUE(has_restarts(one));
    }
}

TEST(JpegStripes, DecodeToThePixelsOfThePictureEncodedInOneGo)
{
    struct Case {
        const char* name;
        bool grey;
        int quality;
    };
    for (const Case c : {Case{"colour halved both ways", false, 80}, Case{"colour at full resolution", false, 95},
                         Case{"grey", true, 50}}) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder;
        const test::Rgba image = photo(1500, 1003, c.grey);
        const Bytes striped = engine::EncodeJpeg(*test::ToPicture(image), c.quality).Copy();
        ASSERT_TRUE(has_restarts(striped));
        for (const auto& [name, bytes] : {std::pair{"striped.jpg", striped}, std::pair{"one.jpg", test::LibjpegEncoded(image, c.quality, c.grey)}}) {
            std::FILE* file = std::fopen((folder / name).c_str(), "wb");
            ASSERT_TRUE(file);
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
        }
        const test::JpegFile ours = test::ReadJpeg(folder / "striped.jpg"), theirs = test::ReadJpeg(folder / "one.jpg");
        ASSERT_TRUE(ours.ok && theirs.ok);
        EXPECT_EQ(ours.components, theirs.components);
        EXPECT_EQ(ours.luma_h, theirs.luma_h);
        EXPECT_EQ(test::MaxDifference(ours.pixels, theirs.pixels), 0);
    }
}

} // namespace
