// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/PngDecoder.h"

#include "engine/codecs/FileBytes.h"
#include "engine/codecs/Limits.h"
#include "engine/codecs/PngDirect.h"
#include "engine/core/Rows.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace engine {
namespace {

struct FileClose {
    void operator()(FILE* file) const noexcept { std::fclose(file); }
};

// What the reader needs from the caller: the file, and the picture to read into once the header
// has told the size.
struct ReadJob {
    FILE* file;
    // Makes the picture; false when the size is refused or memory runs out.
    // `packed` is 3 or 4 when rows come as R, G, B (and A) bytes for the caller to widen in place,
    // 0 when libpng gives native words with straight alpha already.
    // An interlaced picture is read whole; any other may be read through a window of rows.
    // `grey`: the file's colour type is grey or grey and alpha.
    bool (*start)(void* context, png_uint_32 width, png_uint_32 height, int bits_per_pixel, int packed, bool interlaced,
                  bool grey);
    // Where row y is to be read.
    png_bytep (*row)(void* context, png_uint_32 y);
    void (*keep_profile)(void* context, const png_byte* profile, png_uint_32 length);
    // Rows 0 to rows - 1 have been read, in the form `packed` says; the next may be read into rows
    // up to `upto` once this returns. False when the reader of the rows has cancelled the decode:
    // the reading stops.
    bool (*rows_done)(void* context, png_uint_32 rows, png_uint_32 upto);
    void* context;
    // Set when the picture's data does not match its checksum (see on_warning).
    bool* data_damaged;
    // libpng's own words for what it refused, for a developer (kErrorBytes long).
    char* error;
};
constexpr std::size_t kErrorBytes = 160;

// libpng only warns when the data's checksum fails after the last row was read (it reads the
// checksum then, as a "benign" error): the rows are damaged all the same, and the file is refused.
// A damaged chunk that changes how the picture looks (its transparency, its colour profile or
// colour space, its orientation) refuses the picture, where libpng would only warn and pass it
// over; a damaged text is passed over (the metadata's reader says so).
void on_warning(png_structp png, png_const_charp message)
{
    const std::string_view text(message);
    if (text.ends_with("incorrect data check"))
        *static_cast<const ReadJob*>(png_get_error_ptr(png))->data_damaged = true;
    if (text.ends_with("CRC error") && text.size() > 4 && ChunkChangesTheLook(text.substr(0, 4)))
        png_error(png, message);
}

// Every chunk that is not the picture's own pixels, palette, transparency or the first colour
// profile is passed over as it is read: libpng would otherwise inflate and keep all text chunks,
// and every profile, until the end.
int on_chunk(png_structp png, png_unknown_chunkp chunk)
{
    const auto* job = static_cast<const ReadJob*>(png_get_user_chunk_ptr(png));
    // A critical chunk that nobody knows means the picture cannot be read as it is meant to be.
    if (!(chunk->name[0] & 0x20))
        return 0; // not handled: libpng refuses the file
    if (std::memcmp(chunk->name, "iCCP", 4) == 0)
        job->keep_profile(job->context, chunk->data, static_cast<png_uint_32>(chunk->size));
    return 1; // handled: libpng keeps nothing of it
}
// Quiet: the caller turns a failed read into its own message.
[[noreturn]] void on_error(png_structp png, png_const_charp message)
{
    std::snprintf(static_cast<const ReadJob*>(png_get_error_ptr(png))->error, kErrorBytes, "%s", message);
    png_longjmp(png, 1);
}

// libpng reports errors with longjmp, so this function holds no object with a destructor.
bool read_png(const ReadJob* job)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, const_cast<ReadJob*>(job), on_error, on_warning);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, job->file);
#ifdef KORVANTILE_FUZZING
    // A mutated byte would almost always fail a chunk's checksum and stop there.
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
    // The colour profile is kept as the file has it (libpng would drop one it finds fault with);
    // the ancillary chunks that nothing here uses are passed over unread (see on_chunk).
    static const png_byte passed_over[] = "iCCP\0tEXt\0zTXt\0iTXt\0eXIf\0sPLT\0hIST\0tIME\0pCAL\0sCAL\0oFFs\0"
                                          "pHYs\0bKGD\0sBIT\0cHRM\0gAMA\0sRGB";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, passed_over, static_cast<int>(sizeof passed_over / 5));
    png_set_read_user_chunk_fn(png, const_cast<ReadJob*>(job), on_chunk);
    // libpng's own limit of one million pixels a side would refuse pictures this program reads;
    // the size is judged by CheckDeclaredSize against memory and the file's length instead.
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_read_info(png, info);
    const int bits_per_pixel = png_get_bit_depth(png, info) * png_get_channels(png, info);
    const int colour_type = png_get_color_type(png, info);
    // The commonest kinds, eight-bit RGB and RGBA read row by row, are widened by the caller:
    // faster than libpng's own general transformations.
    const int packed = png_get_bit_depth(png, info) != 8 || png_get_interlace_type(png, info) != PNG_INTERLACE_NONE ||
                               png_get_valid(png, info, PNG_INFO_tRNS)
                           ? 0
                       : colour_type == PNG_COLOR_TYPE_RGB       ? 3
                       : colour_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                                                                 : 0;
    if (!packed) {
        // Every colour type and depth becomes eight-bit blue, green, red and alpha bytes: on this
        // little-endian machine, native ARGB words with straight alpha. No gamma is applied.
        png_set_expand(png);
        png_set_scale_16(png);
        png_set_gray_to_rgb(png);
        png_set_bgr(png);
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
        png_set_interlace_handling(png);
    }
    // The size is judged before libpng takes the memory of its own row buffers, which for a
    // header that declares rows of gigabytes would be taken before the picture is refused.
    const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    const png_uint_32 height = png_get_image_height(png, info);
    if (!job->start(job->context, png_get_image_width(png, info), height, bits_per_pixel, packed, interlaced,
                    (colour_type & PNG_COLOR_MASK_COLOR) == 0)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_read_update_info(png, info);
    if (interlaced) {
        // Every row in every pass (libpng puts each pass's pixels into their places in the rows,
        // by the interlace handling asked for above).
        for (int pass = 0; pass < PNG_INTERLACE_ADAM7_PASSES; ++pass)
            for (png_uint_32 y = 0; y < height; ++y)
                png_read_row(png, job->row(job->context, y), nullptr);
    } else {
        // Rows are handed on, and room made for the next (in a window of rows), a batch at a time.
        const auto rows_at_once = static_cast<png_uint_32>(RowsAtOnce(png_get_image_width(png, info)));
        for (png_uint_32 y = 0; y < height; ++y) {
            if (y % rows_at_once == 0 && !job->rows_done(job->context, y, std::min(y + rows_at_once, height))) {
                png_destroy_read_struct(&png, &info, nullptr);
                return false;
            }
            png_read_row(png, job->row(job->context, y), nullptr);
        }
    }
    if (!job->rows_done(job->context, height, height)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // With the picture's info, so that the chunks after the data are looked at (without it,
    // libpng passes over every one, a critical chunk nobody knows too).
    png_read_end(png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    return !*job->data_damaged;
}

struct Destination {
    std::string path;
    const DecodeOptions* options;
    std::uint64_t file_bytes;
    RowSink* sink;
    png_uint_32 rows_done;
    int packed;
    PicturePtr picture;
    std::vector<std::uint8_t> profile;
    bool profile_read;
    std::exception_ptr refusal;
};

// Only the first profile counts.
void keep_profile(void* context, const png_byte* chunk, png_uint_32 length)
{
    auto& destination = *static_cast<Destination*>(context);
    if (destination.profile_read)
        return;
    destination.profile_read = true;
    try {
        destination.profile = ProfileOfIccpChunk(chunk, length);
    } catch (...) {
        destination.refusal = std::current_exception();
    }
}

bool start(void* context, png_uint_32 width, png_uint_32 height, int bits_per_pixel, int packed, bool interlaced, bool grey)
{
    auto& destination = *static_cast<Destination*>(context);
    try {
        const auto commit =
            CheckDeclaredSize(destination.path, width, height, bits_per_pixel, destination.file_bytes, Expansion::kDeflate,
                              *destination.options);
        // A reader that takes the rows in order gets them through a window of rows, but for an
        // interlaced picture, whose rows all change until its last pass.
        destination.picture = interlaced ? NewWholePicture(*destination.sink, width, height, commit)
                                         : NewArrivingPicture(*destination.sink, width, height, RowsAtOnce(width), commit);
        // The profile precedes the pixels in the file, and a reader of the arriving rows needs it
        // from the first row on.
        destination.picture->SetIccProfile(std::move(destination.profile));
        if (grey)
            destination.picture->SetGreyThroughout();
        destination.packed = packed;
        destination.sink->Started(destination.picture);
        return true;
    } catch (...) {
        destination.refusal = std::current_exception();
        return false;
    }
}

png_bytep row(void* context, png_uint_32 y)
{
    return reinterpret_cast<png_bytep>(static_cast<Destination*>(context)->picture->Row(y));
}

// R, G, B bytes widened in place into native words, from the last pixel back so that no pixel is
// overwritten before it is read.
void widen_rgb(std::uint32_t* row, std::size_t width)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(row);
    for (std::size_t x = width; x-- > 0;) {
        const std::uint8_t* in = bytes + 3 * x;
        row[x] = 0xFF000000u | std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    }
}

// R, G, B, A bytes, or native words with straight alpha, into premultiplied native words.
void premultiply(std::uint32_t* row, std::size_t width, bool from_bytes)
{
    for (std::size_t x = 0; x < width; ++x) {
        const std::uint32_t pixel = row[x];
        if (from_bytes) {
            const std::uint32_t r = pixel & 0xFF, g = pixel >> 8 & 0xFF, b = pixel >> 16 & 0xFF, a = pixel >> 24;
            row[x] = a == 255 ? a << 24 | r << 16 | g << 8 | b : PremultipliedPixel(r, g, b, a);
        } else if (pixel >> 24 != 255) {
            row[x] = PremultipliedPixel(pixel >> 16 & 0xFF, pixel >> 8 & 0xFF, pixel & 0xFF, pixel >> 24);
        }
    }
}

// Brings the rows that have arrived into the picture's form and hands them on; waits for room
// for the next.
bool rows_done(void* context, png_uint_32 rows, png_uint_32 upto) noexcept
{
    auto& destination = *static_cast<Destination*>(context);
    const auto width = static_cast<std::size_t>(destination.picture->Width());
    for (png_uint_32 y = destination.rows_done; y < rows; ++y) {
        std::uint32_t* row = destination.picture->Row(y);
        if (destination.packed == 3)
            widen_rgb(row, width);
        else
            premultiply(row, width, destination.packed == 4);
    }
    destination.rows_done = rows;
    try {
        destination.sink->NextRows(rows, upto);
        return true;
    } catch (...) {
        return false; // cancelled
    }
}

// Refuses a size the file cannot hold straight from the header, before libpng reads further or
// makes its row buffers (a 68-byte file may declare two billion pixels a row).
void check_header(int fd, const std::string& path, const DecodeOptions& options)
{
    std::uint8_t header[26];
    if (!ReadFileBytes(fd, 0, header, sizeof header) || std::memcmp(header + 12, "IHDR", 4) != 0)
        return; // libpng says what is wrong
    const std::uint32_t width = BigEndian32(header + 16), height = BigEndian32(header + 20);
    const int depth = header[24], colour_type = header[25];
    const int channels = colour_type == PNG_COLOR_TYPE_RGB         ? 3
                         : colour_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                         : colour_type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                                                                    : 1;
    if (width > 0 && height > 0 && width <= 0x7FFFFFFFu && height <= 0x7FFFFFFFu)
        CheckDeclaredSize(path, width, height, std::max(depth, 1) * channels, FileSize(fd), Expansion::kDeflate, options);
}

PicturePtr read_with_libpng(int fd, const std::string& path, RowSink& sink, const DecodeOptions& options)
{
    const int own_fd = DuplicateAtStart(fd, path);
    std::unique_ptr<FILE, FileClose> file(::fdopen(own_fd, "rb"));
    if (!file) {
        ::close(own_fd);
        throw OpenError(path, Tr("The file cannot be read."));
    }
    // Large reads: a system call for every 4 KiB of a big file costs more than inflating it.
    std::setvbuf(file.get(), nullptr, _IOFBF, 256 << 10);
    Destination destination{path, &options, FileSize(fd), &sink, 0, 0, nullptr, {}, false, nullptr};
    bool data_damaged = false;
    char error[kErrorBytes] = "it stopped reading";
    const ReadJob job{file.get(), start, row, keep_profile, rows_done, &destination, &data_damaged, error};
    const bool read = read_png(&job);
    if (destination.refusal)
        std::rethrow_exception(destination.refusal);
    if (!read && sink.Cancelled())
        throw DecodeCancelled();
    if (!read)
        throw OpenError::Damaged(path, data_damaged ? "PNG: the data fails its checksum" : std::string("PNG: libpng: ") + error);
    return destination.picture;
}

// The program's own reader handed rows on and then came to something it does not take: libpng
// reads the whole file and decides. Where libpng opens it, the rows already handed on are its
// rows too (checked, as far as the picture still holds them), and it gives the rest.
PicturePtr completed_by_libpng(int fd, const std::string& path, RowSink& sink, const DirectPng& direct,
                               const DecodeOptions& options)
{
    WholePictureSink whole_sink(sink.StopToken());
    const PicturePtr whole = read_with_libpng(fd, path, whole_sink, options);
    Picture& picture = *direct.picture;
    const auto row_bytes = static_cast<std::size_t>(4 * picture.Width());
    for (std::int64_t y = std::max<std::int64_t>(direct.rows_final - picture.RowsHeld(), 0); y < direct.rows_final; ++y)
        if (std::memcmp(picture.Row(y), whole->Row(y), row_bytes) != 0)
            throw OpenError::Damaged(path, "PNG: libpng's rows differ from those read before it took over");
    for (std::int64_t y = direct.rows_final; y < picture.Height(); ++y) {
        // Into a window of rows: row by row, once the reader has taken the row it replaces.
        sink.NextRows(y, y + 1);
        std::memcpy(picture.Row(y), whole->Row(y), row_bytes);
    }
    sink.RowsFinal(picture.Height());
    return direct.picture;
}

} // namespace

PicturePtr DecodePng(int fd, const std::string& path, RowSink& sink, PngReader reader, const DecodeOptions& options)
{
    check_header(fd, path, options);
    if (reader == PngReader::kFastest) {
        DirectPng direct = ReadPngDirect(fd, path, sink, options);
        if (direct.whole)
            return direct.picture;
        // Rows were handed on.
        if (direct.picture) {
            if (sink.Cancelled()) // the reader is gone: no second reading for it
                throw DecodeCancelled();
            return completed_by_libpng(fd, path, sink, direct, options);
        }
    }
    return read_with_libpng(fd, path, sink, options);
}

} // namespace engine
