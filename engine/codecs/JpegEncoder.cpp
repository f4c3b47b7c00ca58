// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/JpegEncoder.h"
#include "engine/codecs/JpegHuffman.h"

#include "engine/core/Error.h"
#include "engine/core/Rows.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <sys/mman.h>
#include <vector>
#include <emmintrin.h>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

namespace engine {
namespace {

// Whether every pixel, once flattened onto white, is grey, and whether any is not opaque.
struct Content {
    bool grey = true;
    bool transparent = false;
};

std::uint32_t flattened(std::uint32_t pixel)
{
    // Premultiplied colour over white: colour + (255 - alpha) on every channel.
    const std::uint32_t cover = 255 - (pixel >> 24);
    const std::uint32_t spread = cover << 16 | cover << 8 | cover;
    return 0xFF000000u | ((pixel & 0x00FFFFFFu) + spread);
}

// The grey of each pixel, once flattened: its low byte, as flattened() gives it. Sixteen at a
// time in SSE2 lanes (the grey picture's one pass over its pixels beside libjpeg's).
void flattened_grey(const std::uint32_t* row, JSAMPLE* out, std::size_t width)
{
    const __m128i low = _mm_set1_epi32(0xFF);
    auto four = [&](std::size_t at) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + at));
        const __m128i cover = _mm_sub_epi32(low, _mm_srli_epi32(pixels, 24));
        return _mm_and_si128(_mm_add_epi32(_mm_and_si128(pixels, low), cover), low);
    };
    std::size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i first = _mm_packs_epi32(four(x), four(x + 4));
        const __m128i second = _mm_packs_epi32(four(x + 8), four(x + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(first, second));
    }
    for (; x < width; ++x)
        out[x] = static_cast<JSAMPLE>(flattened(row[x]) & 0xFF);
}

// Flattening onto white adds the same amount to every channel of a premultiplied pixel, without
// carry (colour never exceeds alpha), so a pixel is grey once flattened exactly when it is grey now.
bool has_colour(const std::uint32_t* row, std::size_t width)
{
    for (std::size_t x = 0; x < width; ++x) {
        const std::uint32_t pixel = row[x];
        if (((pixel >> 16) ^ (pixel >> 8)) & 0xFF || ((pixel >> 8) ^ pixel) & 0xFF)
            return true;
    }
    return false;
}

Content inspect(const Picture& picture)
{
    // One branch-free pass over the pixels (rows are contiguous), so that the common opaque
    // colour picture costs little beside the encoding.
    const std::uint32_t* pixels = picture.Row(0);
    const auto count = static_cast<std::size_t>(picture.Width() * picture.Height());
    std::uint32_t all_alpha = 0xFFFFFFFFu;
    std::uint32_t colour = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t pixel = pixels[i];
        all_alpha &= pixel;
        colour |= ((pixel >> 16) ^ (pixel >> 8)) | ((pixel >> 8) ^ pixel);
    }
    return Content{(colour & 0xFF) == 0, all_alpha >> 24 != 0xFF};
}

// The content of a picture whose rows come from `source`: that of the whole picture when it is
// whole already; otherwise colour as soon as a row that has arrived shows it, transparency then
// judged row by row, and grey only once every row has arrived. In a picture that holds only a
// window of rows, the grey rows read before that are kept, flattened, in `grey_rows` and taken
// from the source, so that its decoder goes on. Nothing when the decode failed or was stopped.
std::optional<Content> inspect_arriving(const Picture& picture, RowSource& source, std::vector<JSAMPLE>& grey_rows)
{
    if (source.Whole())
        return source.Cancelled() ? std::nullopt : std::optional(inspect(picture));
    std::int64_t ready = source.WaitForRows(1);
    if (ready == 0)
        return std::nullopt;
    // Looked at once a row is there, as the colour profile is (see RowSink::Started).
    if (picture.GreyThroughout())
        return Content{true, false};
    const auto width = static_cast<std::size_t>(picture.Width());
    for (std::int64_t y = 0; y < picture.Height(); ++y) {
        if (y >= ready && (ready = source.WaitForRows(y + 1)) == 0)
            return std::nullopt;
        const std::uint32_t* row = picture.Row(y);
        if (has_colour(row, width))
            return Content{false, true};
        if (picture.HoldsEveryRow())
            continue;
        grey_rows.resize(grey_rows.size() + width);
        flattened_grey(row, grey_rows.data() + grey_rows.size() - width, width);
        source.RowsTaken(y + 1);
    }
    return picture.HoldsEveryRow() ? inspect(picture) : Content{true, false};
}

// Fills `out` with one row as libjpeg should read it: grey samples, or flattened BGRX pixels.
// Returns the row itself when it can be read as it is. The first rows may come from `grey_rows`
// (see inspect_arriving).
const JSAMPLE* prepare_row(const Picture& picture, std::int64_t y, const Content& content,
                           const std::vector<JSAMPLE>& grey_rows, std::vector<JSAMPLE>& out)
{
    const auto width = static_cast<std::size_t>(picture.Width());
    if (static_cast<std::size_t>(y) < grey_rows.size() / width) {
        const JSAMPLE* grey = grey_rows.data() + static_cast<std::size_t>(y) * width;
        if (content.grey)
            return grey;
        auto* pixels = reinterpret_cast<std::uint32_t*>(out.data());
        for (std::size_t x = 0; x < width; ++x)
            pixels[x] = 0xFF000000u | 0x010101u * grey[x];
        return out.data();
    }
    const std::uint32_t* row = picture.Row(y);
    auto opaque = [&] {
        std::uint32_t all_alpha = 0xFFFFFFFFu;
        for (std::size_t x = 0; x < width; ++x)
            all_alpha &= row[x];
        return all_alpha >> 24 == 0xFF;
    };
    // An opaque colour row, even in a picture with transparency elsewhere, is read as it is.
    if (!content.grey && (!content.transparent || opaque()))
        return reinterpret_cast<const JSAMPLE*>(row);
    if (content.grey) {
        flattened_grey(row, out.data(), width);
    } else {
        auto* pixels = reinterpret_cast<std::uint32_t*>(out.data());
        for (std::size_t x = 0; x < width; ++x)
            pixels[x] = flattened(row[x]);
    }
    return out.data();
}

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo)
{
    auto* errors = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

// Where libjpeg writes the file. Read back for the tables made for the picture, it is held whole
// in one buffer that this program owns whatever happens (libjpeg's own memory destination loses
// the first buffer when it has to grow it): a growing one, or, while it is read as it is written
// and its pages given back behind the reading, space for the largest file the picture can make,
// reserved but not taken until written. With the standard's tables, it goes to the result a
// piece at a time.
struct CodedBuffer {
    std::uint8_t* data = nullptr;
    std::size_t capacity = 0;
    bool reserved = false; // mapped once, never to grow
    CodedBuffer() = default;
    CodedBuffer(const CodedBuffer&) = delete;
    CodedBuffer& operator=(const CodedBuffer&) = delete;
    ~CodedBuffer()
    {
        if (reserved)
            ::munmap(data, capacity);
        else
            std::free(data);
    }
};

struct Destination {
    jpeg_destination_mgr base;
    CodedBuffer* buffer;
    OptimalHuffmanCoding* reader; // reading the file as it is written, or null
    SpillingBytes* pieces;        // where the buffer goes each time it is full, or null
    std::size_t size = 0;         // once complete
};

void on_start_output(j_compress_ptr) {}

boolean on_full_output(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    CodedBuffer& buffer = *dest->buffer;
    if (dest->pieces) {
        try {
            dest->pieces->Append(buffer.data, buffer.capacity);
        } catch (const std::bad_alloc&) {
            ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
        }
        dest->base.next_output_byte = buffer.data;
        dest->base.free_in_buffer = buffer.capacity;
        return TRUE;
    }
    // (Space reserved for the largest file there can be is never full.)
    if (buffer.reserved)
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    // The file moves: whoever reads it as it is written stops.
    if (dest->reader) {
        dest->reader->Abandon();
        dest->reader = nullptr;
    }
    const std::size_t capacity = buffer.capacity * 2;
    auto* grown = static_cast<std::uint8_t*>(std::realloc(buffer.data, capacity));
    if (!grown)
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    buffer.data = grown;
    dest->base.next_output_byte = grown + buffer.capacity;
    dest->base.free_in_buffer = capacity - buffer.capacity;
    buffer.capacity = capacity;
    return TRUE;
}

void on_end_output(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    dest->size = dest->buffer->capacity - dest->base.free_in_buffer;
    if (dest->pieces) {
        try {
            dest->pieces->Append(dest->buffer->data, dest->size);
        } catch (const std::bad_alloc&) {
            ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
        }
    }
}

// The most bytes libjpeg can write for a picture of this size: every block's 64 coefficients at
// their longest codes (16 bits and 11 more for the DC one, 16 and 10 for each other), every byte
// stuffed, and the segments before the scan.
std::size_t most_jpeg_bytes(const Picture& picture, bool grey, bool full_chroma, std::size_t segments)
{
    const auto blocks_across = static_cast<std::size_t>(picture.Width() + 15) / 8;
    const auto blocks_down = static_cast<std::size_t>(picture.Height() + 15) / 8;
    const std::size_t blocks = blocks_across * blocks_down * (grey ? 1 : full_chroma ? 3 : 2);
    constexpr std::size_t kMostBlockBits = 27 + 63 * 26 + 16;
    return blocks * (2 * kMostBlockBits / 8 + 2) + 2 * segments + 65536;
}

struct Job {
    const Picture* picture;
    int quality;
    bool full_chroma;
    Content content;
    std::vector<JSAMPLE>* row_buffer;
    const std::vector<JSAMPLE>* grey_rows;
    RowSource* source;
    Destination* destination;
    bool embed_profile;
};

// The colour space an ICC profile describes, from its header ("RGB ", "GRAY", "CMYK", …).
std::string_view profile_space(const std::vector<std::uint8_t>& profile)
{
    return profile.size() >= 20 ? std::string_view(reinterpret_cast<const char*>(profile.data()) + 16, 4) : std::string_view();
}

// libjpeg reports errors with longjmp, so this function holds no object with a destructor: the
// caller owns every buffer, the output's included.
bool encode(const Job* job, ErrorManager* errors)
{
    jpeg_compress_struct cinfo;
    cinfo.err = jpeg_std_error(&errors->base);
    errors->base.error_exit = on_error;
    if (setjmp(errors->jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    cinfo.dest = &job->destination->base;
    cinfo.image_width = static_cast<JDIMENSION>(job->picture->Width());
    cinfo.image_height = static_cast<JDIMENSION>(job->picture->Height());
    cinfo.input_components = job->content.grey ? 1 : 4;
    cinfo.in_color_space = job->content.grey ? JCS_GRAYSCALE : JCS_EXT_BGRX;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, job->quality, TRUE);
    if (!job->content.grey && job->full_chroma) {
        cinfo.comp_info[0].h_samp_factor = 1;
        cinfo.comp_info[0].v_samp_factor = 1;
    }
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.optimize_coding = FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    // EXIF first, as readers look for it first; then XMP, the colour profile and IPTC.
    const PictureMetadata* metadata = job->picture->Metadata().get();
    auto write_segment = [&](int marker, const std::vector<std::uint8_t>& contents) {
        if (!contents.empty())
            jpeg_write_marker(&cinfo, marker, contents.data(), static_cast<unsigned int>(contents.size()));
    };
    if (metadata) {
        write_segment(JPEG_APP0 + 1, metadata->exif);
        write_segment(JPEG_APP0 + 1, metadata->xmp);
        for (const auto& piece : metadata->xmp_extension)
            write_segment(JPEG_APP0 + 1, piece);
    }
    const auto& profile = job->picture->IccProfile();
    if (job->embed_profile)
        jpeg_write_icc_profile(&cinfo, profile.data(), static_cast<unsigned int>(profile.size()));
    if (metadata)
        write_segment(JPEG_APP0 + 13, metadata->iptc);
    std::int64_t ready = 0;
    while (cinfo.next_scanline < cinfo.image_height) {
        // A reader that cancels (a window closing, a signal) stops the encoder between rows, also
        // when every row has arrived already.
        if ((cinfo.next_scanline >= ready && (ready = job->source->WaitForRows(cinfo.next_scanline + 1)) == 0) ||
            job->source->Cancelled()) {
            std::strcpy(errors->message, "the picture could not be read to its end");
            jpeg_destroy_compress(&cinfo);
            return false;
        }
        JSAMPROW row = const_cast<JSAMPROW>(
            prepare_row(*job->picture, cinfo.next_scanline, job->content, *job->grey_rows, *job->row_buffer));
        jpeg_write_scanlines(&cinfo, &row, 1);
        // libjpeg has taken the row into buffers of its own.
        job->source->RowsTaken(cinfo.next_scanline);
        // What it has written of the file so far, every few rows, for the reader of the file.
        if (Destination* dest = job->destination; dest->reader && cinfo.next_scanline % 16 == 0)
            dest->reader->Written(static_cast<std::size_t>(dest->base.next_output_byte - dest->buffer->data));
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

} // namespace

JpegBytes EncodeJpeg(const Picture& picture, int quality, JpegCoding coding)
{
    WholePictureSource whole(picture);
    return EncodeJpeg(picture, quality, whole, coding);
}

JpegBytes EncodeJpeg(const Picture& picture, int quality, RowSource& source, JpegCoding coding)
{
    const HuffmanTables tables = coding.tables;
    std::vector<JSAMPLE> row_buffer(static_cast<std::size_t>(picture.Width()) * 4), grey_rows;
    auto content = inspect_arriving(picture, source, grey_rows);
    if (!content)
        throw Error(Tr("Could not encode the picture."), Tr("The picture could not be read to its end."));
    // Grey pixels under an RGB profile stay RGB, so that the profile still describes them.
    const auto& profile = picture.IccProfile();
    if (profile_space(profile) == "RGB ")
        content->grey = false;
    const bool embed = !profile.empty() && profile.size() <= kLargestJpegProfile &&
                       profile_space(profile) == (content->grey ? "GRAY" : "RGB ");
    const bool full_chroma = coding.chroma == Chroma::kFull || (coding.chroma == Chroma::kByQuality && quality >= 90);

    JpegBytes result(kJpegHeldInMemory);
    CodedBuffer buffer;
    // The Huffman tables made for the picture: the file read back as it is written, for a large
    // picture on a thread of its own. Where no thread can be had, or should be (a limit on the
    // address space), the file is read once it is complete.
    std::optional<OptimalHuffmanCoding> reader;
    constexpr std::int64_t kPixelsForAReader = 1 << 20;
    const bool optimal = tables == HuffmanTables::kOptimal;
    const bool read_as_written = optimal && picture.Width() * picture.Height() >= kPixelsForAReader && HuffmanThreadsWelcome();
    if (read_as_written) {
        std::size_t segments = profile.size();
        if (const PictureMetadata* metadata = picture.Metadata().get()) {
            segments += metadata->exif.size() + metadata->xmp.size() + metadata->iptc.size();
            for (const auto& piece : metadata->xmp_extension)
                segments += piece.size();
        }
        const std::size_t most = most_jpeg_bytes(picture, content->grey, full_chroma, segments);
        void* reserved = ::mmap(nullptr, most, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (reserved != MAP_FAILED) {
            buffer.data = static_cast<std::uint8_t*>(reserved);
            buffer.capacity = most;
            buffer.reserved = true;
        }
    }
    if (!buffer.data) {
        // Room for the largest file of ordinary pictures, so that the encoder seldom has to grow
        // its buffer; pages it does not write are never touched. With the standard's tables,
        // a piece of the file at a time.
        buffer.capacity = optimal ? static_cast<std::size_t>(picture.Width() * picture.Height()) * 3 + 65536 : 1 << 20;
        buffer.data = static_cast<std::uint8_t*>(std::malloc(buffer.capacity));
        if (!buffer.data)
            throw std::bad_alloc();
    }
    if (read_as_written)
        reader.emplace(buffer.data, buffer.reserved);
    Destination destination{{}, &buffer, reader ? &*reader : nullptr, optimal ? nullptr : &result};
    destination.base.next_output_byte = buffer.data;
    destination.base.free_in_buffer = buffer.capacity;
    destination.base.init_destination = on_start_output;
    destination.base.empty_output_buffer = on_full_output;
    destination.base.term_destination = on_end_output;
    const Job job{&picture, quality, full_chroma, *content, &row_buffer, &grey_rows, &source, &destination, embed};
    ErrorManager errors{};
    const bool encoded = encode(&job, &errors);
    if (!encoded && errors.base.msg_code == JERR_OUT_OF_MEMORY)
        throw std::bad_alloc();
    if (!encoded)
        throw Error(Tr("Could not encode the picture."), Format(Tr("The JPEG encoder reported: {0}."), {errors.message}));
    if (!optimal)
        return result;
    // The tables are a gain, not a need: without the memory for them, the file keeps the
    // standard's, as long as it is still there (pages given back behind the reading are not).
    bool made = false;
    try {
        made = destination.reader ? reader->Finish(buffer.data, destination.size, result)
                                  : AppendWithOptimalHuffmanTables(buffer.data, destination.size, result);
    } catch (const std::system_error& e) {
        if (destination.reader && reader->GaveBackPages())
            throw Error(Tr("Could not encode the picture."),
                        Format(Tr("The encoder's scratch file could not be read back: {0}."), {std::strerror(e.code().value())}));
        result = JpegBytes(kJpegHeldInMemory);
    } catch (const std::bad_alloc&) {
        if (destination.reader && reader->GaveBackPages())
            throw;
        result = JpegBytes(kJpegHeldInMemory);
    }
    if (!made)
        result.Append(buffer.data, destination.size);
    return result;
}

} // namespace engine
