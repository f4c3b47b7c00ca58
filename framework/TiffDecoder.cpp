/*
 * Turns a TIFF file into a Picture with premultiplied pixels, alpha in the top byte and blue in
 * the lowest. DecodeTiff reads the tags first, so that the declared size is checked before memory
 * is set aside for pixels. libtiff then decodes into the picture's own buffer, where to_native
 * converts each pixel in place. Pictures stored on their side are copied into a second picture
 * with the axes exchanged, and the colour profile goes to whichever picture is returned. When
 * libtiff cannot open, accept or decode the file, an OpenError is thrown.
 */
#include "framework/TiffDecoder.h"

#include "framework/OpenError.h"

#include <tiffio.h>

#include <algorithm>
#include <unistd.h>

namespace fw {
namespace {

// TIFFClose also closes the descriptor the handle was opened on.
struct TiffClose {
    void operator()(TIFF* tiff) const noexcept { TIFFClose(tiff); }
};

// libtiff reports through process-wide handlers; the program says what went wrong itself.
void silence_libtiff()
{
    // The initialiser of a local static runs once, even with several threads, so the handlers are
    // set a single time.
    static const bool silenced = (TIFFSetErrorHandler(nullptr), TIFFSetWarningHandler(nullptr), true);
    (void)silenced;
}

// libtiff hands pixels over as R, G, B, A bytes, premultiplied except for grey pictures.
std::uint32_t to_native(std::uint32_t abgr, bool premultiply)
{
    // Without premultiplying, 0x80402010 splits into alpha 80, blue 40, green 20 and red 10, and
    // comes back as 0x80102040.
    const std::uint32_t a = abgr >> 24, r = abgr & 0xFF, g = abgr >> 8 & 0xFF, b = abgr >> 16 & 0xFF;
    if (premultiply)
        return PremultipliedPixel(r, g, b, a);
    // A premultiplied channel can never exceed its alpha, so a damaged value is cut down to it:
    // red FF under alpha 80 becomes 80.
    return a << 24 | std::min(r, a) << 16 | std::min(g, a) << 8 | std::min(b, a);
}

// Chooses the expansion figure that CheckDeclaredSize is given for the file's compression. Schemes
// not listed, such as LZW, share Deflate's figure.
std::uint64_t expansion_of(std::uint16_t compression)
{
    switch (compression) {
    case COMPRESSION_NONE: return Expansion::kNone;
    case COMPRESSION_PACKBITS: return Expansion::kPackBits;
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4: return Expansion::kFax;
    default: return Expansion::kDeflate;
    }
}

} // namespace

PicturePtr DecodeTiff(int fd, const std::string& path)
{
    silence_libtiff();
    // libtiff closes the descriptor it is given, so it gets its own; `fd` is still needed below
    // for the file's size.
    const int own_fd = DuplicateAtStart(fd, path);
    // No memory mapping: a file that shrinks while it is read must not bring the program down.
    std::unique_ptr<TIFF, TiffClose> tiff(TIFFFdOpen(own_fd, path.c_str(), "rm"));
    // No handle took over the duplicate, so it is closed here.
    if (!tiff) {
        ::close(own_fd);
        throw OpenError(path, "The picture is damaged or cut short.");
    }
    std::uint32_t width = 0, height = 0;
    std::uint16_t orientation = ORIENTATION_TOPLEFT, photometric = PHOTOMETRIC_RGB, extra_count = 0;
    std::uint16_t* extra_types = nullptr;
    std::uint16_t bits_per_sample = 1, samples_per_pixel = 1, compression = COMPRESSION_NONE;
    // Width and height have no default: if a tag is missing, its variable stays 0 and goes to
    // CheckDeclaredSize like that. The calls ending in Defaulted fill in the format's default
    // where it has one.
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits_per_sample);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples_per_pixel);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_COMPRESSION, &compression);
    // Bits times samples gives the bits of one pixel, for example 8 × 3 = 24. This must come
    // before the Picture is made, as a small file can declare a huge size.
    const auto commit = CheckDeclaredSize(path, width, height, bits_per_sample * samples_per_pixel, FileSize(fd), expansion_of(compression));
    char reason[1024] = "";
    if (!TIFFRGBAImageOK(tiff.get(), reason))
        throw OpenError(path, std::string("The TIFF picture is of a kind this program cannot read (") + reason + ").");

    auto raster = std::make_shared<Picture>(width, height, commit);
    auto* pixels = reinterpret_cast<std::uint32_t*>(raster->Data());
    // Asks for the top row first, where libtiff's plain call would start at the bottom. The final
    // 1 makes it stop at the first decoding error, so a half-read picture is not returned.
    if (!TIFFReadRGBAImageOriented(tiff.get(), width, height, pixels, ORIENTATION_TOPLEFT, 1))
        throw OpenError(path, "The picture is damaged or cut short.");

    // libtiff premultiplies the alpha of colour pictures but not that of grey ones.
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    const bool straight_alpha = grey && extra_count > 0;
    // Widened before multiplying: 65536 × 65536 would be 0 in 32 bits.
    const std::size_t count = std::size_t{width} * height;
    for (std::size_t i = 0; i < count; ++i)
        pixels[i] = to_native(pixels[i], straight_alpha);

    // libtiff has already flipped rows and columns; orientations 5 to 8 also exchange the axes.
    PicturePtr picture = raster;
    // The new picture is as wide as the raster is high, so each of its rows is read from one
    // raster column.
    if (orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT) {
        picture = std::make_shared<Picture>(height, width);
        // These two need the other diagonal, because libtiff has flipped just one axis for them.
        // In a raster 3 wide and 2 high, the first output row is then pixels 5 and 2; for the
        // other two orientations it is pixels 0 and 3.
        const bool anti = orientation == ORIENTATION_RIGHTTOP || orientation == ORIENTATION_LEFTBOT;
        for (std::uint32_t y = 0; y < width; ++y) {
            std::uint32_t* out = picture->Row(y);
            for (std::uint32_t x = 0; x < height; ++x)
                out[x] = anti ? pixels[std::size_t{height - 1 - x} * width + (width - 1 - y)]
                              : pixels[std::size_t{x} * width + y];
        }
    }
    std::uint32_t profile_size = 0;
    void* profile = nullptr;
    // Set on `picture` rather than `raster`, as they differ once the axes have been exchanged.
    if (TIFFGetField(tiff.get(), TIFFTAG_ICCPROFILE, &profile_size, &profile) && profile && profile_size > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(profile);
        picture->SetIccProfile({bytes, bytes + profile_size});
    }
    return picture;
}

} // namespace fw
