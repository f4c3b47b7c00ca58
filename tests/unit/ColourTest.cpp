// SPDX-License-Identifier: GPL-3.0-or-later
// Pictures whose colours are not plain RGB: CMYK through the profile the file embeds (without
// one, through the standard press profile, or the plain inversion of the inks where there is
// none), CIELab, and alpha stored associated or not. Each
// opened picture is compared with the colours the file means, and a JPEG made from it carries no
// profile of another colour space.

#include "engine/codecs/PictureDecoder.h"
#include "engine/core/Error.h"
#include "engine/core/PictureArrival.h"
#include "engine/core/PictureFormats.h"
#include "engine/front/FileReference.h"
#include "tests/support/Fixtures.h"
#include "tests/support/Jpeg.h"
#include "tests/support/Pictures.h"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <tiffio.h>

#include <cstring>
#include <filesystem>
#include <vector>

namespace {

// A TIFF holding the samples as given (8 or 16 bits each, in this machine's order), in one strip
// unless `rows_per_strip` says otherwise.
template <typename Sample>
void write_samples(const std::string& path, int width, int height, int photometric, int samples, int extra_type,
                   const std::vector<Sample>& data, const std::string& profile = {}, int rows_per_strip = 0)
{
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<int>(8 * sizeof(Sample)));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows_per_strip ? rows_per_strip : height);
    if (photometric == PHOTOMETRIC_SEPARATED)
        TIFFSetField(tiff, TIFFTAG_INKSET, INKSET_CMYK);
    if (extra_type >= 0) {
        const auto extra = static_cast<std::uint16_t>(extra_type);
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (!profile.empty())
        TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(profile.size()), profile.data());
    const std::size_t row = static_cast<std::size_t>(width) * static_cast<std::size_t>(samples);
    for (int y = 0; y < height; ++y)
        TIFFWriteScanline(tiff, const_cast<Sample*>(&data[static_cast<std::size_t>(y) * row]), static_cast<std::uint32_t>(y), 0);
    TIFFClose(tiff);
}

// A CMYK printer profile whose inks are not the plain inversion: a cyan ink that prints a deep
// sky blue, a magenta that prints orange, and so on, so that a decoder that ignores the profile
// shows other colours. Its table has the sixteen corners of the CMYK cube; between them
// LittleCMS interpolates.
struct Ink {
    unsigned c, m, y, k; // 0 or 255
    std::uint8_t r, g, b; // what the profile says it prints, in sRGB
};
constexpr Ink kInks[] = {
    {0, 0, 0, 0, 255, 255, 255},   {255, 0, 0, 0, 0, 150, 255},  {0, 255, 0, 0, 255, 140, 0},
    {0, 0, 255, 0, 200, 255, 40},  {0, 0, 0, 255, 0, 0, 0},
};

std::string cmyk_profile()
{
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM to_lab = cmsCreateTransform(srgb, TYPE_RGB_8, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    // Corners in CLUT order: the first input (C) varies slowest.
    std::vector<cmsUInt16Number> table;
    for (int corner = 0; corner < 16; ++corner) {
        const unsigned c = corner >> 3 & 1, m = corner >> 2 & 1, y = corner >> 1 & 1, k = corner & 1;
        std::uint8_t rgb[3] = {255, 255, 255};
        if (k) {
            rgb[0] = rgb[1] = rgb[2] = 0;
        } else {
            // Inks multiply, as they do on paper.
            for (const Ink& ink : kInks)
                if ((ink.c && c) || (ink.m && m) || (ink.y && y)) {
                    rgb[0] = static_cast<std::uint8_t>(rgb[0] * ink.r / 255);
                    rgb[1] = static_cast<std::uint8_t>(rgb[1] * ink.g / 255);
                    rgb[2] = static_cast<std::uint8_t>(rgb[2] * ink.b / 255);
                }
        }
        cmsCIELab colour;
        cmsDoTransform(to_lab, rgb, &colour, 1);
        cmsUInt16Number encoded[3];
        cmsFloat2LabEncodedV2(encoded, &colour);
        table.insert(table.end(), encoded, encoded + 3);
    }
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(profile, 2.1);
    cmsSetDeviceClass(profile, cmsSigOutputClass);
    cmsSetColorSpace(profile, cmsSigCmykData);
    cmsSetPCS(profile, cmsSigLabData);
    cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
    cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocCLut16bit(nullptr, 2, 4, 3, table.data()));
    cmsWriteTag(profile, cmsSigAToB0Tag, lut);
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::string bytes(size, '\0');
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsPipelineFree(lut);
    cmsCloseProfile(profile);
    cmsDeleteTransform(to_lab);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);
    return bytes;
}

// Opened with `cmyk_profile` for a CMYK picture without one of its own ("": plain ink arithmetic).
engine::PicturePtr open_with(const std::string& path, const std::string& cmyk_profile)
{
    engine::DecodeOptions options;
    options.cmyk_profile = cmyk_profile;
    return engine::DecodePictureFile(path, options);
}

// The pixel as straight-alpha R, G, B, A.
std::array<int, 4> rgba_at(const engine::Picture& picture, int x, int y)
{
    const std::uint32_t p = picture.Row(y)[x];
    const int a = static_cast<int>(p >> 24);
    auto un = [a](std::uint32_t c) { return a ? static_cast<int>((c * 255 + static_cast<std::uint32_t>(a) / 2) / static_cast<std::uint32_t>(a)) : 0; };
    return {un(p >> 16 & 0xFF), un(p >> 8 & 0xFF), un(p & 0xFF), a};
}

void expect_near(const std::array<int, 4>& got, const std::array<int, 4>& want, int tolerance)
{
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(got[i], want[i], tolerance) << "channel " << i << " of (" << got[0] << ", " << got[1] << ", "
                                                << got[2] << ", " << got[3] << ")";
}

TEST(DecodeColour, CmykThroughItsEmbeddedProfileAndAJpegWithoutIt)
{
    test::TempFolder folder;
    const std::string profile = cmyk_profile();
    std::vector<std::uint8_t> samples;
    for (const Ink& ink : kInks)
        samples.insert(samples.end(), {static_cast<std::uint8_t>(ink.c), static_cast<std::uint8_t>(ink.m),
                                       static_cast<std::uint8_t>(ink.y), static_cast<std::uint8_t>(ink.k)});
    const int count = static_cast<int>(std::size(kInks));
    write_samples(folder / "profiled.tiff", count, 1, PHOTOMETRIC_SEPARATED, 4, -1, samples, profile);
    write_samples(folder / "plain.tiff", count, 1, PHOTOMETRIC_SEPARATED, 4, -1, samples);
    const auto profiled = engine::FileReference(folder / "profiled.tiff").OpenAsPicture();
    const auto plain = open_with(folder / "plain.tiff", "");
    EXPECT_FALSE(profiled->AssumedCmykProfile()) << "it has a profile of its own";
    EXPECT_EQ(plain->AssumedCmykProfile(), "") << "none was taken";
    // The file's own profile goes first, whatever one is given for pictures without.
    expect_near(rgba_at(*open_with(folder / "profiled.tiff", engine::kStandardCmykProfile), 1, 0), {kInks[1].r, kInks[1].g, kInks[1].b, 255}, 3);
    for (int i = 0; i < count; ++i) {
        const Ink& ink = kInks[i];
        SCOPED_TRACE("ink " + std::to_string(i));
        expect_near(rgba_at(*profiled, i, 0), {ink.r, ink.g, ink.b, 255}, 3);
        // Without a profile, the inks taken away from white.
        const int white = 255 - static_cast<int>(ink.k);
        expect_near(rgba_at(*plain, i, 0), {(255 - static_cast<int>(ink.c)) * white / 255,
                                            (255 - static_cast<int>(ink.m)) * white / 255,
                                            (255 - static_cast<int>(ink.y)) * white / 255, 255}, 1);
    }
    EXPECT_TRUE(profiled->IccProfile().empty()) << "the pixels are sRGB now";
    profiled->Save(engine::FileReference(folder / "out.jpg"), engine::Picture::kFormatJPEG, 100);
    const auto jpeg = test::ReadJpeg(folder / "out.jpg");
    ASSERT_TRUE(jpeg.ok);
    EXPECT_EQ(jpeg.components, 3);
    EXPECT_TRUE(jpeg.icc_profile.empty()) << "an RGB JPEG carries no CMYK profile";
}

// Without a profile of its own, CMYK goes through the standard press profile, where it is
// installed, or the one given: pure cyan is a press's cyan, far from the #00FFFF of plain ink
// arithmetic, and white paper stays white. A profile that cannot be had leaves the arithmetic.
TEST(DecodeColour, UntaggedCmykThroughAStandardPressProfile)
{
    if (!std::filesystem::exists(engine::kStandardCmykProfile))
        GTEST_SKIP() << "no standard press profile (" << engine::kStandardCmykProfile << ") on this machine";
    test::TempFolder folder;
    write_samples(folder / "inks.tiff", 3, 1, PHOTOMETRIC_SEPARATED, 4, -1, std::vector<std::uint8_t>{255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255});
    const auto pressed = engine::FileReference(folder / "inks.tiff").OpenAsPicture();
    EXPECT_EQ(pressed->AssumedCmykProfile(), engine::kStandardCmykProfile);
    const auto cyan = rgba_at(*pressed, 0, 0), paper = rgba_at(*pressed, 1, 0), black = rgba_at(*pressed, 2, 0);
    EXPECT_LT(cyan[0], 40);
    EXPECT_LT(cyan[1], 200) << "a press's cyan is not as light as the screen's";
    EXPECT_GT(cyan[2], 200);
    expect_near(paper, {255, 255, 255, 255}, 2);
    EXPECT_GT(black[0], 15) << "black ink alone prints a deep grey, not the screen's black";
    EXPECT_LT(black[0], 80);

    // The same through a profile given by its path, and with a path that has none.
    const std::string copy = folder / "press.icc";
    std::filesystem::copy_file(engine::kStandardCmykProfile, copy);
    const auto given = open_with(folder / "inks.tiff", copy);
    EXPECT_EQ(given->AssumedCmykProfile(), copy);
    expect_near(rgba_at(*given, 0, 0), cyan, 0);
    for (const std::string& none : {std::string(folder / "missing.icc"), std::string(folder / "inks.tiff")}) {
        SCOPED_TRACE(none);
        const auto plain = open_with(folder / "inks.tiff", none);
        EXPECT_EQ(plain->AssumedCmykProfile(), "");
        expect_near(rgba_at(*plain, 0, 0), {0, 255, 255, 255}, 0);
    }
    EXPECT_EQ(engine::CmykProfileRefusal(copy), "");
    EXPECT_NE(engine::CmykProfileRefusal(folder / "inks.tiff").find("is not a CMYK colour profile"), std::string::npos);
    EXPECT_NE(engine::CmykProfileRefusal(folder / "missing.icc").find("cannot be read"), std::string::npos);
}

// Noise of every ink through a profile, in rows of every width the converter takes a few pixels
// at a time (and the last few apart), at 8 and 16 bits: LittleCMS's own colours of the same inks,
// to within its table's interpolation. A channel, pixel or ink out of place is far off.
TEST(DecodeColour, CmykNoiseOfEveryWidthIsLittleCmsOwnColours)
{
    test::TempFolder folder;
    std::vector<std::pair<std::string, std::string>> profiles = {{"corners", cmyk_profile()}};
    if (std::filesystem::exists(engine::kStandardCmykProfile)) {
        const std::vector<std::uint8_t> press = test::ReadFile(engine::kStandardCmykProfile);
        profiles.emplace_back("press", std::string(press.begin(), press.end()));
    }
    std::uint32_t noise = 7;
    auto next = [&] { return (noise = noise * 1664525u + 1013904223u) >> 16; };
    for (const auto& [name, profile] : profiles) {
        cmsHPROFILE inks = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
        cmsHPROFILE srgb = cmsCreate_sRGBProfile();
        cmsHTRANSFORM reference = cmsCreateTransform(inks, TYPE_CMYK_16, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, cmsFLAGS_BLACKPOINTCOMPENSATION);
        for (const int bits : {8, 16}) {
            for (const int width : {1, 2, 3, 4, 5, 7, 9, 37}) {
                SCOPED_TRACE(name + ", " + std::to_string(bits) + " bits, " + std::to_string(width) + " across");
                constexpr int kHeight = 3;
                std::vector<std::uint16_t> samples(std::size_t{4} * width * kHeight);
                for (std::uint16_t& sample : samples)
                    sample = static_cast<std::uint16_t>(bits == 8 ? (next() & 0xFF) * 257 : next());
                const std::string path = folder / (name + std::to_string(bits) + "-" + std::to_string(width) + ".tiff");
                if (bits == 8) {
                    std::vector<std::uint8_t> bytes(samples.size());
                    std::transform(samples.begin(), samples.end(), bytes.begin(), [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); });
                    write_samples(path, width, kHeight, PHOTOMETRIC_SEPARATED, 4, -1, bytes, profile);
                } else {
                    write_samples(path, width, kHeight, PHOTOMETRIC_SEPARATED, 4, -1, samples, profile);
                }
                std::vector<std::uint8_t> expected(std::size_t{3} * width * kHeight);
                cmsDoTransform(reference, samples.data(), expected.data(), static_cast<cmsUInt32Number>(width * kHeight));
                const auto picture = engine::FileReference(path).OpenAsPicture();
                int worst = 0, total = 0;
                for (int y = 0; y < kHeight; ++y)
                    for (int x = 0; x < width; ++x) {
                        const auto got = rgba_at(*picture, x, y);
                        EXPECT_EQ(got[3], 255);
                        for (int c = 0; c < 3; ++c) {
                            const int off = std::abs(got[static_cast<std::size_t>(c)] - expected[static_cast<std::size_t>((y * width + x) * 3 + c)]);
                            worst = std::max(worst, off), total += off;
                        }
                    }
                EXPECT_LE(worst, 12);
                EXPECT_LE(total, width * kHeight * 3 / 2) << "half a level a sample at most, on average";
            }
        }
        cmsDeleteTransform(reference);
        cmsCloseProfile(srgb);
        cmsCloseProfile(inks);
    }
}

// CIELab and ICCLab, 8 and 16 bits: white is white, L* = 50 is the mid grey every reference
// gives (119), and a saturated red stays red. With the file's alpha, associated or not.
TEST(DecodeColour, CieLabAtEightAndSixteenBits)
{
    test::TempFolder folder;
    // L*, a*, b* (against D50, as in ICC profiles) of white, mid grey and sRGB's red.
    const double lab[][3] = {{100, 0, 0}, {50, 0, 0}, {54.29, 80.80, 69.89}};
    const std::array<int, 4> expected[] = {{255, 255, 255, 255}, {119, 119, 119, 255}, {255, 0, 0, 255}};
    std::vector<std::uint8_t> cie8, icc8;
    std::vector<std::uint16_t> cie16, icc16;
    for (const auto& v : lab) {
        cie8.insert(cie8.end(), {static_cast<std::uint8_t>(v[0] * 255 / 100 + 0.5), static_cast<std::uint8_t>(static_cast<std::int8_t>(v[1])),
                                 static_cast<std::uint8_t>(static_cast<std::int8_t>(v[2]))});
        icc8.insert(icc8.end(), {static_cast<std::uint8_t>(v[0] * 255 / 100 + 0.5), static_cast<std::uint8_t>(v[1] + 128),
                                 static_cast<std::uint8_t>(v[2] + 128)});
        cie16.insert(cie16.end(), {static_cast<std::uint16_t>(v[0] * 65535 / 100 + 0.5),
                                   static_cast<std::uint16_t>(static_cast<std::int16_t>(v[1] * 256)),
                                   static_cast<std::uint16_t>(static_cast<std::int16_t>(v[2] * 256))});
        icc16.insert(icc16.end(), {static_cast<std::uint16_t>(v[0] * 65535 / 100 + 0.5), static_cast<std::uint16_t>(v[1] * 256 + 32768),
                                   static_cast<std::uint16_t>(v[2] * 256 + 32768)});
    }
    write_samples(folder / "cie8.tiff", 3, 1, PHOTOMETRIC_CIELAB, 3, -1, cie8);
    write_samples(folder / "icc8.tiff", 3, 1, PHOTOMETRIC_ICCLAB, 3, -1, icc8);
    write_samples(folder / "cie16.tiff", 3, 1, PHOTOMETRIC_CIELAB, 3, -1, cie16);
    write_samples(folder / "icc16.tiff", 3, 1, PHOTOMETRIC_ICCLAB, 3, -1, icc16);
    // Eight bits hold a* and b* in whole units only.
    for (const auto& [name, tolerance] : {std::pair{"cie8.tiff", 8}, {"icc8.tiff", 8}, {"cie16.tiff", 2}, {"icc16.tiff", 2}}) {
        SCOPED_TRACE(name);
        const auto picture = engine::FileReference(folder / name).OpenAsPicture();
        for (int i = 0; i < 3; ++i)
            expect_near(rgba_at(*picture, i, 0), expected[i], i < 2 ? 1 : tolerance);
    }
}

// Alpha stored beside CMYK or grey, associated (the colours already multiplied by it) or not:
// each comes out as the same half-covered colour.
TEST(DecodeColour, AlphaBesideCmykAndGreyAssociatedOrNot)
{
    test::TempFolder folder;
    // A cyan ink at 40 % under half cover, and a grey of 200 under half cover.
    write_samples(folder / "cmyk-straight.tiff", 1, 1, PHOTOMETRIC_SEPARATED, 5, EXTRASAMPLE_UNASSALPHA,
                  std::vector<std::uint8_t>{102, 0, 0, 0, 128});
    write_samples(folder / "cmyk-associated.tiff", 1, 1, PHOTOMETRIC_SEPARATED, 5, EXTRASAMPLE_ASSOCALPHA,
                  std::vector<std::uint8_t>{51, 0, 0, 0, 128});
    write_samples(folder / "grey-straight.tiff", 1, 1, PHOTOMETRIC_MINISBLACK, 2, EXTRASAMPLE_UNASSALPHA,
                  std::vector<std::uint8_t>{200, 128});
    write_samples(folder / "grey-associated.tiff", 1, 1, PHOTOMETRIC_MINISBLACK, 2, EXTRASAMPLE_ASSOCALPHA,
                  std::vector<std::uint8_t>{100, 128});
    // White at zero: 55 is a light grey of 200.
    write_samples(folder / "white-is-zero.tiff", 1, 1, PHOTOMETRIC_MINISWHITE, 1, -1, std::vector<std::uint8_t>{55});
    const struct {
        const char* name;
        std::array<int, 4> expected;
    } cases[] = {
        {"cmyk-straight.tiff", {153, 255, 255, 128}},
        {"cmyk-associated.tiff", {153, 255, 255, 128}},
        {"grey-straight.tiff", {200, 200, 200, 128}},
        {"grey-associated.tiff", {199, 199, 199, 128}},
        {"white-is-zero.tiff", {200, 200, 200, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_near(rgba_at(*open_with(folder / c.name, ""), 0, 0), c.expected, 2);
    }
    // A sixteen-bit alpha goes to the nearest eight-bit one, as every other sample does: 65024 is
    // 253.01 of 255 (its high byte alone would say 254).
    write_samples(folder / "cmyk16-alpha.tiff", 1, 1, PHOTOMETRIC_SEPARATED, 5, EXTRASAMPLE_UNASSALPHA,
                  std::vector<std::uint16_t>{0, 0, 0, 0, 65024});
    EXPECT_EQ(rgba_at(*open_with(folder / "cmyk16-alpha.tiff", ""), 0, 0)[3], 253);
}

} // namespace

// A large picture in many strips is read by several readers, each converting its strips on its
// own thread, and handed on in order: whole or through a window of rows, its pixels are those of
// the same samples in one strip, which one reader reads and converts alone.
TEST(DecodeColour, ManyStripsOnSeveralReadersAreThePixelsOfOneStrip)
{
    test::TempFolder folder;
    constexpr int kWidth = 1100, kHeight = 1000;
    std::vector<std::uint8_t> inks(std::size_t{kWidth} * kHeight * 4), lab(std::size_t{kWidth} * kHeight * 3);
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i < inks.size(); ++i)
        inks[i] = static_cast<std::uint8_t>((i * 7 / 4096 + ((noise = noise * 1664525u + 1013904223u) >> 28)) & 0xFF);
    for (std::size_t i = 0; i < lab.size(); ++i)
        lab[i] = static_cast<std::uint8_t>(i % 3 == 0 ? i * 5 / 8192 % 256 : (noise = noise * 1664525u + 1013904223u) >> 24);
    const std::string profile = cmyk_profile();
    struct Kind {
        const char* name;
        int photometric, samples;
        const std::vector<std::uint8_t>& data;
        std::string profile;
    } kinds[] = {{"cmyk-profile", PHOTOMETRIC_SEPARATED, 4, inks, profile},
                 {"cmyk-untagged", PHOTOMETRIC_SEPARATED, 4, inks, {}},
                 {"lab", PHOTOMETRIC_CIELAB, 3, lab, {}}};
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const std::string one = folder / (std::string(kind.name) + "-one.tiff"), many = folder / (std::string(kind.name) + "-many.tiff");
        write_samples(one, kWidth, kHeight, kind.photometric, kind.samples, -1, kind.data, kind.profile);
        write_samples(many, kWidth, kHeight, kind.photometric, kind.samples, -1, kind.data, kind.profile, 7);
        const auto expected = open_with(one, "");
        const auto whole = open_with(many, "");
        ASSERT_EQ(test::Difference(*whole, test::ToRgba(*expected)), 0);
        // Through a window, with the standard press profile for the untagged one.
        const auto arriving = [](const std::string& path) {
            const auto arrival = engine::FileReference(path).OpenAsArrivingPicture();
            return test::TakeRowsInOrder(*arrival);
        };
        EXPECT_EQ(test::Difference(*arriving(many), test::ToRgba(*arriving(one))), 0);
    }
}
