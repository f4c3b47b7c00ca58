// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/TiffColourManaged.h"

#include "engine/codecs/Limits.h"

#include <lcms2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace fw {
namespace {

struct ProfileClose {
    void operator()(void* profile) const noexcept { cmsCloseProfile(profile); }
};
struct TransformDelete {
    void operator()(void* transform) const noexcept { cmsDeleteTransform(transform); }
};
using ProfilePtr = std::unique_ptr<void, ProfileClose>;
using TransformPtr = std::unique_ptr<void, TransformDelete>;

enum class Model { Cmyk, CieLab, IccLab };

// Every sample of the picture, eight bits each (sixteen-bit samples keep their high byte; CIELab
// keeps all sixteen, see lab_of), rows top-down in file order, pixel by pixel.
std::vector<std::uint16_t> read_samples(TIFF* tiff, const std::string& path, const Tags& tags)
{
    const std::size_t width = tags.width, height = tags.height, samples = tags.samples;
    const std::size_t bytes = tags.bits / 8;
    std::vector<std::uint16_t> out(width * height * samples);
    auto store = [&](const std::uint8_t* from, std::size_t row, std::size_t column, std::size_t count) {
        std::uint16_t* to = &out[(row * width + column) * samples];
        for (std::size_t i = 0; i < count * samples; ++i) {
            std::uint16_t value;
            if (bytes == 2)
                std::memcpy(&value, from + 2 * i, 2); // libtiff hands samples over in this machine's order
            else
                value = static_cast<std::uint16_t>(from[i] << 8 | from[i]);
            to[i] = value;
        }
    };
    auto damaged = [&] { return OpenError(path, Tr("The picture is damaged or cut short.")); };
    const std::size_t pixel_bytes = samples * bytes;
    if (TIFFIsTiled(tiff)) {
        std::uint32_t tile_width = 0, tile_height = 0;
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_height);
        const tmsize_t tile_bytes = TIFFTileSize(tiff);
        if (tile_width == 0 || tile_height == 0 || tile_bytes <= 0 ||
            static_cast<std::uint64_t>(tile_bytes) < std::uint64_t{tile_width} * tile_height * pixel_bytes)
            throw damaged();
        std::vector<std::uint8_t> tile(static_cast<std::size_t>(tile_bytes));
        for (std::uint32_t y = 0; y < height; y += tile_height)
            for (std::uint32_t x = 0; x < width; x += tile_width) {
                if (TIFFReadEncodedTile(tiff, TIFFComputeTile(tiff, x, y, 0, 0), tile.data(), tile_bytes) < 0)
                    throw damaged();
                const std::size_t columns = std::min<std::size_t>(tile_width, width - x);
                for (std::size_t r = 0; r < tile_height && y + r < height; ++r)
                    store(&tile[r * tile_width * pixel_bytes], y + r, x, columns);
            }
    } else {
        const std::uint32_t rows_per_strip = std::min(tags.rows_per_strip ? tags.rows_per_strip : tags.height, tags.height);
        std::vector<std::uint8_t> strip(std::size_t{rows_per_strip} * width * pixel_bytes);
        for (std::uint32_t y = 0; y < height; y += rows_per_strip) {
            const std::size_t rows = std::min<std::size_t>(rows_per_strip, height - y);
            const tmsize_t want = static_cast<tmsize_t>(rows * width * pixel_bytes);
            if (TIFFReadEncodedStrip(tiff, TIFFComputeStrip(tiff, y, 0), strip.data(), want) < want)
                throw damaged();
            for (std::size_t r = 0; r < rows; ++r)
                store(&strip[r * width * pixel_bytes], y + r, 0, width);
        }
    }
    return out;
}

// A sample of eight or sixteen bits as a number from 0 to 1.
double unit(std::uint16_t value) { return value / 65535.0; }

// CIELab samples as LittleCMS takes them. CIELab stores a* and b* signed, ICCLab with an offset
// of half the range; both store L* from 0 to 100 over the whole range.
cmsCIELab lab_of(const std::uint16_t* sample, Model model, int bits)
{
    auto signed_value = [&](std::uint16_t v) {
        if (bits == 8) {
            const int byte = v >> 8;
            return model == Model::IccLab ? byte - 128.0 : static_cast<double>(static_cast<std::int8_t>(byte));
        }
        return model == Model::IccLab ? (v - 32768) / 256.0 : static_cast<std::int16_t>(v) / 256.0;
    };
    return {unit(sample[0]) * 100.0, signed_value(sample[1]), signed_value(sample[2])};
}

// Rows and columns as the Orientation tag says they are meant to be seen.
PicturePtr oriented(std::vector<std::uint32_t>& pixels, std::uint32_t width, std::uint32_t height, int orientation,
                    Picture::Commit commit)
{
    const bool swap = orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT;
    const std::uint32_t out_width = swap ? height : width, out_height = swap ? width : height;
    auto picture = std::make_shared<Picture>(out_width, out_height, commit);
    for (std::uint32_t y = 0; y < out_height; ++y) {
        std::uint32_t* out = picture->Row(y);
        for (std::uint32_t x = 0; x < out_width; ++x) {
            std::uint32_t sx = x, sy = y;
            switch (orientation) {
            case ORIENTATION_TOPRIGHT: sx = width - 1 - x; break;
            case ORIENTATION_BOTRIGHT: sx = width - 1 - x, sy = height - 1 - y; break;
            case ORIENTATION_BOTLEFT: sy = height - 1 - y; break;
            case ORIENTATION_LEFTTOP: sx = y, sy = x; break;
            case ORIENTATION_RIGHTTOP: sx = y, sy = height - 1 - x; break;
            case ORIENTATION_RIGHTBOT: sx = width - 1 - y, sy = height - 1 - x; break;
            case ORIENTATION_LEFTBOT: sx = width - 1 - y, sy = x; break;
            default: break;
            }
            out[x] = pixels[std::size_t{sy} * width + sx];
        }
    }
    return picture;
}

// The embedded profile, when it describes the picture's own colour space.
ProfilePtr embedded_profile(TIFF* tiff, cmsColorSpaceSignature space)
{
    std::uint32_t size = 0;
    void* data = nullptr;
    if (!TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &size, &data) || !data || size < 128)
        return nullptr;
    ProfilePtr profile(cmsOpenProfileFromMem(data, size));
    if (profile && cmsGetColorSpace(profile.get()) != space)
        profile.reset();
    return profile;
}

} // namespace

PicturePtr DecodeTiffColourManaged(TIFF* tiff, const std::string& path, const Tags& tags, Picture::Commit commit)
{
    std::uint16_t inkset = INKSET_CMYK;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_INKSET, &inkset);
    const int colours = tags.samples - tags.extra_count;
    Model model;
    if (tags.photometric == PHOTOMETRIC_SEPARATED && inkset == INKSET_CMYK && colours == 4)
        model = Model::Cmyk;
    else if (tags.photometric == PHOTOMETRIC_CIELAB && colours == 3)
        model = Model::CieLab;
    else if (tags.photometric == PHOTOMETRIC_ICCLAB && colours == 3)
        model = Model::IccLab;
    else
        return nullptr;
    if ((tags.bits != 8 && tags.bits != 16) || tags.planar != PLANARCONFIG_CONTIG || tags.extra_count > 1 ||
        tags.width == 0 || tags.height == 0)
        return nullptr;
    const bool alpha = tags.extra_count == 1 && (tags.extra_types[0] == EXTRASAMPLE_ASSOCALPHA ||
                                                 tags.extra_types[0] == EXTRASAMPLE_UNASSALPHA);
    const bool associated = alpha && tags.extra_types[0] == EXTRASAMPLE_ASSOCALPHA;

    const std::vector<std::uint16_t> samples = read_samples(tiff, path, tags);
    const std::size_t width = tags.width, height = tags.height, stride = tags.samples;
    std::vector<std::uint32_t> pixels(width * height);

    ProfilePtr source = model == Model::Cmyk ? embedded_profile(tiff, cmsSigCmykData) : ProfilePtr(cmsCreateLab4Profile(nullptr));
    ProfilePtr srgb(cmsCreate_sRGBProfile());
    TransformPtr transform;
    // Perceptual where the profile has it; LittleCMS falls back to the tables the profile does have.
    for (const auto& [intent, flags] : {std::pair{INTENT_PERCEPTUAL, cmsFLAGS_BLACKPOINTCOMPENSATION},
                                       std::pair{INTENT_RELATIVE_COLORIMETRIC, 0}}) {
        if (source && srgb && !transform)
            transform.reset(cmsCreateTransform(source.get(), model == Model::Cmyk ? TYPE_CMYK_DBL : TYPE_Lab_DBL,
                                               srgb.get(), TYPE_BGRA_8, static_cast<cmsUInt32Number>(intent),
                                               static_cast<cmsUInt32Number>(flags)));
    }
    if (!transform && model != Model::Cmyk)
        throw OpenError(path, Tr("This computer could not convert the picture's CIELab colours."));

    // Row by row: the colour samples as numbers (ink in percent for LittleCMS's CMYK), alpha apart.
    std::vector<double> colour(width * 4);
    std::vector<std::uint8_t> opacity(width);
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint16_t* row = &samples[y * width * stride];
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint16_t* sample = row + x * stride;
            const std::uint16_t a16 = alpha ? sample[colours] : 0xFFFF;
            opacity[x] = static_cast<std::uint8_t>(a16 >> 8);
            // Associated alpha: the colours were multiplied by it; undo that before converting.
            const double cover = associated && a16 > 0 ? 65535.0 / a16 : 1.0;
            if (model == Model::Cmyk) {
                for (int c = 0; c < 4; ++c)
                    colour[x * 4 + static_cast<std::size_t>(c)] = std::min(1.0, unit(sample[c]) * cover) * 100.0;
            } else {
                const cmsCIELab lab = lab_of(sample, model, tags.bits);
                colour[x * 4] = lab.L;
                colour[x * 4 + 1] = lab.a;
                colour[x * 4 + 2] = lab.b;
            }
        }
        std::uint32_t* out = &pixels[y * width];
        if (transform) {
            // TYPE_Lab_DBL takes three numbers a pixel, TYPE_CMYK_DBL four.
            if (model != Model::Cmyk)
                for (std::size_t x = 0; x < width; ++x)
                    std::memmove(&colour[x * 3], &colour[x * 4], 3 * sizeof(double));
            cmsDoTransform(transform.get(), colour.data(), out, static_cast<cmsUInt32Number>(width));
        } else {
            // No profile: the inks taken away from white, as most programs without one do.
            for (std::size_t x = 0; x < width; ++x) {
                const double* ink = &colour[x * 4];
                auto channel = [&](double c) {
                    return static_cast<std::uint32_t>((100.0 - c) * (100.0 - ink[3]) / 10000.0 * 255.0 + 0.5);
                };
                out[x] = channel(ink[0]) << 16 | channel(ink[1]) << 8 | channel(ink[2]);
            }
        }
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint32_t pixel = out[x];
            out[x] = PremultipliedPixel(pixel >> 16 & 0xFF, pixel >> 8 & 0xFF, pixel & 0xFF, opacity[x]);
        }
    }
    return oriented(pixels, tags.width, tags.height, tags.orientation, commit);
}

} // namespace fw
