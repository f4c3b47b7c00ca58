// Decoding every BMP, PNG and TIFF variant people have, pixel for pixel against what the test
// wrote; and refusing, with a message a person understands, every file that cannot be opened.

#include "framework/Error.h"
#include "framework/FolderItem.h"
#include "tests/fuzz/EnginePath.h"
#include "tests/support/Fixtures.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <random>
#include <filesystem>
#include <sys/stat.h>

namespace {

using test::Rgba;

fw::PicturePtr open(const std::string& path) { return fw::FolderItem(path).OpenAsPicture(); }

// The message a failed open shows: headline and detail.
std::string refusal(const std::string& path)
{
    try {
        open(path);
    } catch (const fw::Error& e) {
        return std::string(e.what()) + " " + e.Detail();
    }
    return "(opened)";
}

const Rgba kSource = test::Gradient(37, 23, true);

// Writes each variant with the writer, opens it and compares it pixel for pixel.
template <typename Variant, std::size_t N, typename Writer>
void expect_every_variant_decodes(const test::Named<Variant> (&variants)[N], const char* file, Writer write)
{
    test::TempFolder folder;
    for (const auto& c : variants) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / file;
        const Rgba expected = write(path, kSource, c.variant);
        fw::PicturePtr picture;
        ASSERT_NO_THROW(picture = open(path)) << refusal(path);
        EXPECT_LE(test::Difference(*picture, expected), c.tolerance);
    }
}

TEST(DecodeBmp, EveryDepthAndLayout) { expect_every_variant_decodes(test::kBmpVariants, "picture.bmp", test::WriteBmp); }

TEST(DecodePng, EveryColourTypeAndDepth)
{
    expect_every_variant_decodes(test::kPngVariants, "picture.png", test::WritePngVariant);
}

TEST(DecodeTiff, EveryLayoutCompressionAndColourModel)
{
    expect_every_variant_decodes(test::kTiffVariants, "picture.tiff", test::WriteTiff);
}

// Large pictures of the common kinds are decoded strip by strip on two cores; each strip must
// land in its own rows, and a strip that cannot be read on either core refuses the file.
TEST(DecodeTiff, LargePicturesInStripsDecodeAlikeOnTwoCores)
{
    test::TempFolder folder;
    for (const auto& c : test::kTiffVariants) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / "large.tiff";
        const Rgba expected = test::WriteTiff(path, test::Gradient(1100, 1000, c.variant.alpha), c.variant);
        fw::PicturePtr picture;
        ASSERT_NO_THROW(picture = open(path)) << refusal(path);
        EXPECT_LE(test::Difference(*picture, expected), c.tolerance);
        if (c.variant.pages > 1)
            continue; // cutting the last page leaves the first whole
        auto bytes = test::ReadFile(path);
        bytes.resize(bytes.size() * 3 / 4);
        test::WriteFile(path, bytes);
        EXPECT_NE(refusal(path).find("damaged or cut short"), std::string::npos) << refusal(path);
    }
}

TEST(DecodeTiff, AppliesTheOrientationTag)
{
    test::TempFolder folder;
    const Rgba source = test::Gradient(19, 11);
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE("orientation " + std::to_string(orientation));
        const std::string path = folder / "picture.tiff";
        const Rgba expected = test::WriteTiff(path, source, {2, 8, false, 5, false, orientation});
        fw::PicturePtr picture;
        ASSERT_NO_THROW(picture = open(path)) << refusal(path);
        EXPECT_EQ(test::Difference(*picture, expected), 0);
    }
}

TEST(Decode, KeepsTheEmbeddedColourProfile)
{
    test::TempFolder folder;
    const std::string profile = test::MinimalIccProfile();
    test::WritePngVariant(folder / "a.png", kSource, {2, 8, false, false, profile});
    test::WriteTiff(folder / "a.tiff", kSource, {2, 8, false, 5, false, 1, 1, profile});
    for (const char* name : {"a.png", "a.tiff"}) {
        const auto picture = open(folder / name);
        EXPECT_EQ(std::string(picture->IccProfile().begin(), picture->IccProfile().end()), profile) << name;
    }
    EXPECT_TRUE(open((test::WritePng(folder / "b.png", kSource), folder / "b.png"))->IccProfile().empty());
}

TEST(Decode, OpensPanoramasWiderThanCairosSurfaceLimit)
{
    test::TempFolder folder;
    const Rgba expected = test::WritePngVariant(folder / "panorama.png", test::Gradient(40000, 3), {2, 8});
    const auto picture = open(folder / "panorama.png");
    EXPECT_EQ(picture->Width(), 40000);
    EXPECT_EQ(test::Difference(*picture, expected), 0);
}

TEST(Decode, DecidesByContentNotByName)
{
    test::TempFolder folder;
    const Rgba expected = test::WritePngVariant(folder / "actually-png.bmp", kSource, {6, 8});
    const auto picture = open(folder / "actually-png.bmp");
    EXPECT_LE(test::Difference(*picture, expected), 1);
}

TEST(Decode, RefusesWhatItCannotOpenWithAMessageThatSaysWhy)
{
    test::TempFolder folder;
    test::WritePng(folder / "whole.png", kSource);
    auto whole = test::ReadFile(folder / "whole.png");
    test::WriteFile(folder / "cut.png", {whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)});
    test::WriteBmp(folder / "whole.bmp", kSource, {24});
    whole = test::ReadFile(folder / "whole.bmp");
    test::WriteFile(folder / "cut.bmp", {whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)});
    test::WriteTiff(folder / "whole.tiff", kSource, {2, 8, false, 5});
    whole = test::ReadFile(folder / "whole.tiff");
    test::WriteFile(folder / "cut.tiff", {whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2)});
    test::WriteFile(folder / "empty.png", {});
    test::WriteFile(folder / "notes.png", {'h', 'e', 'l', 'l', 'o', '\n'});
    test::WriteFile(folder / "huge.png", test::PngDeclaring(100000, 100000));
    test::WriteFile(folder / "no-width.png", test::PngDeclaring(0, 10));
    std::filesystem::create_directory(folder / "folder.png");
    mkfifo((folder / "pipe.png").c_str(), 0600);

    const struct {
        const char* name;
        const char* says;
    } cases[] = {
        {"cut.png", "damaged or cut short"},
        {"cut.bmp", "damaged or cut short"},
        {"cut.tiff", "damaged or cut short"},
        {"empty.png", "The file is empty"},
        {"notes.png", "not a BMP, PNG or TIFF picture"},
        {"huge.png", "100000 × 100000 pixels"},
        {"no-width.png", "damaged or cut short"},
        {"missing.png", "does not exist"},
        {"folder.png", "It is a folder"},
        {"pipe.png", "not a regular file"},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const std::string message = refusal(folder / c.name);
        EXPECT_NE(message.find(std::string("Could not open “") + c.name + "”."), std::string::npos) << c.name << ": " << message;
        EXPECT_NE(message.find(c.says), std::string::npos) << c.name << ": " << message;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.name << " took too long to refuse";
    }
}

// Headers that declare big pictures with next to no data behind them are refused before the
// pixels are allocated, saying the size, however the data is arranged.
TEST(Decode, RefusesSizesTheFileCannotHoldFromTheHeader)
{
    test::TempFolder folder;
    test::WriteFile(folder / "big.png", test::PngDeclaring(20000, 20000));
    test::WriteFile(folder / "big.bmp", test::BmpDeclaring(20000, 20000, 0));
    test::WriteFile(folder / "big-rle.bmp", test::BmpDeclaring(20000, -20000, 1));
    test::WriteFile(folder / "shared-strips.tiff", test::TiffStripsSharingOneBlock(30000, 30000));
    for (const char* name : {"big.png", "big.bmp", "big-rle.bmp", "shared-strips.tiff"}) {
        const auto started = std::chrono::steady_clock::now();
        const std::string message = refusal(folder / name);
        const std::string size = std::string(name).find("tiff") != std::string::npos ? "30000 × 30000" : "20000 × 20000";
        EXPECT_NE(message.find("says the picture is " + size + " pixels"), std::string::npos) << name << ": " << message;
        EXPECT_NE(message.find("far too small"), std::string::npos) << name << ": " << message;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500)) << name;
    }
    // Small pictures are never judged by their data: a tiny PNG of 2000 × 2000 is only cut short.
    test::WriteFile(folder / "small.png", test::PngDeclaring(2000, 2000));
    EXPECT_NE(refusal(folder / "small.png").find("damaged or cut short"), std::string::npos);
}

// A damaged file either opens or is refused with a message: it never crashes or hangs the
// program. Every variant is cut at each tenth of its length and has bytes flipped at random.
TEST(Decode, DamagedFilesOpenOrAreRefusedNeverWorse)
{
    test::TempFolder folder;
    std::mt19937 random(20261213);
    int opened = 0, refused = 0;
    for (const std::string& path : test::WriteEveryVariant(folder / ".")) {
        const auto whole = test::ReadFile(path);
        std::vector<std::vector<std::uint8_t>> damaged;
        for (int tenth = 1; tenth < 10; ++tenth)
            damaged.emplace_back(whole.begin(), whole.begin() + static_cast<long>(whole.size() * tenth / 10));
        for (int round = 0; round < 20; ++round) {
            auto flipped = whole;
            for (int flip = 0; flip < 1 + round % 4; ++flip)
                flipped[random() % flipped.size()] ^= static_cast<std::uint8_t>(1 + random() % 255);
            damaged.push_back(std::move(flipped));
        }
        for (const auto& bytes : damaged) {
            const std::string copy = folder / "damaged";
            test::WriteFile(copy, bytes);
            const auto started = std::chrono::steady_clock::now();
            try {
                const auto picture = open(copy);
                EXPECT_GT(picture->Width() * picture->Height(), 0);
                ++opened;
            } catch (const fw::Error& e) {
                EXPECT_STREQ(e.what(), "Could not open “damaged”.");
                EXPECT_FALSE(e.Detail().empty());
                ++refused;
            }
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << path;
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(opened, 0);
}

// Every input the fuzzer ever found a fault with goes through the whole engine path again.
TEST(Decode, PastFuzzingFindingsAreHandled)
{
    int inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(KORVANTILE_FUZZ_REGRESSIONS)) {
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_NO_THROW(test::TakeThroughEngine(entry.path()));
        ++inputs;
    }
    EXPECT_GT(inputs, 0);
}

} // namespace
