// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/JpegEncoder.h"
#include "engine/codecs/JpegHuffman.h"

#include "engine/core/Error.h"
#include "engine/core/Rows.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <vector>
#include <emmintrin.h>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>
#include <jpegint.h>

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

// Where libjpeg writes the file: a buffer that goes to `pieces` each time it is full. With tables
// made for the picture, it writes no coded data (the keeper below has the symbols), only the
// segments around it.
struct Destination {
    jpeg_destination_mgr base;
    std::uint8_t* buffer;
    std::size_t capacity;
    SpillingBytes* pieces;
};

void on_start_output(j_compress_ptr) {}

boolean on_full_output(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    try {
        dest->pieces->Append(dest->buffer, dest->capacity);
    } catch (const std::bad_alloc&) {
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    }
    dest->base.next_output_byte = dest->buffer;
    dest->base.free_in_buffer = dest->capacity;
    return TRUE;
}

void on_end_output(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    try {
        dest->pieces->Append(dest->buffer, dest->capacity - dest->base.free_in_buffer);
    } catch (const std::bad_alloc&) {
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    }
}

// How libjpeg lays out the scan of a picture it encodes: a grey one block by block, a colour one
// in MCUs of four luminance blocks and one of each chroma (4:2:0) or of one each (4:4:4); the
// luminance with tables 0, the chroma with tables 1.
jpegscan::Layout scan_layout(const Picture& picture, bool grey, bool full_chroma)
{
    const std::int64_t mcu = grey || full_chroma ? 8 : 16;
    jpegscan::Layout layout;
    layout.units = static_cast<std::uint64_t>((picture.Width() + mcu - 1) / mcu) * static_cast<std::uint64_t>((picture.Height() + mcu - 1) / mcu);
    layout.parts.push_back({0, 4, mcu == 16 ? 4 : 1});
    if (!grey)
        layout.parts.insert(layout.parts.end(), {{1, 5, 1}, {1, 5, 1}});
    return layout;
}

// libjpeg's Huffman coder replaced by one that codes nothing but keeps each block's symbols.
struct KeepingCoder {
    jpeg_entropy_encoder base; // first: libjpeg knows the coder by it
    jpegscan::SymbolKeeper* keeper;
};

void keeping_start_pass(j_compress_ptr, boolean) {}
void keeping_finish_pass(j_compress_ptr) {}

boolean keep_mcu(j_compress_ptr cinfo, JBLOCKROW* blocks)
{
    auto* coder = reinterpret_cast<KeepingCoder*>(cinfo->entropy);
    const std::int16_t* unit[C_MAX_BLOCKS_IN_MCU];
    for (int b = 0; b < cinfo->blocks_in_MCU; ++b)
        unit[b] = blocks[b][0];
    bool out_of_memory = false;
    try {
        coder->keeper->Unit(unit);
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    // (libjpeg's way out, a longjmp, once nothing of C++ is left to unwind.)
    if (out_of_memory)
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    return TRUE;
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
    const jpegscan::Layout* layout;
    KeepingCoder* keeping; // in place of libjpeg's coder, or null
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
    // The scan is laid out by now: its symbols are kept from its first block on, where it is laid
    // out as the keeper expects.
    if (job->keeping) {
        std::int64_t blocks = 0;
        for (const auto& part : job->layout->parts)
            blocks += part.blocks;
        if (std::uint64_t{cinfo.MCUs_per_row} * cinfo.MCU_rows_in_scan != job->layout->units || cinfo.blocks_in_MCU != blocks) {
            std::strcpy(errors->message, "its scan is not laid out as expected");
            jpeg_destroy_compress(&cinfo);
            return false;
        }
        cinfo.entropy = &job->keeping->base;
    }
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
    // With tables made for the picture, libjpeg writes the segments around the scan (its header),
    // and a keeper in place of its coder keeps the symbols to code once every one is counted.
    const bool optimal = tables == HuffmanTables::kOptimal;
    SpillingBytes head;
    const jpegscan::Layout layout = scan_layout(picture, content->grey, full_chroma);
    jpegscan::Symbols symbols(kSymbolsHeld);
    jpegscan::SymbolKeeper keeper(symbols, layout);
    KeepingCoder keeping{{keeping_start_pass, keep_mcu, keeping_finish_pass}, &keeper};
    constexpr std::size_t kBuffer = 1 << 20;
    const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kBuffer]);
    Destination destination{{}, buffer.get(), kBuffer, optimal ? &head : &result};
    destination.base.next_output_byte = buffer.get();
    destination.base.free_in_buffer = kBuffer;
    destination.base.init_destination = on_start_output;
    destination.base.empty_output_buffer = on_full_output;
    destination.base.term_destination = on_end_output;
    const Job job{&picture, quality, full_chroma, *content, &row_buffer, &grey_rows, &source, &destination, embed,
                  &layout, optimal ? &keeping : nullptr};
    ErrorManager errors{};
    const bool encoded = encode(&job, &errors);
    if (!encoded && errors.base.msg_code == JERR_OUT_OF_MEMORY)
        throw std::bad_alloc();
    if (!encoded)
        throw Error(Tr("Could not encode the picture."), Format(Tr("The JPEG encoder reported: {0}."), {errors.message}));
    if (!optimal)
        return result;
    try {
        if (keeper.Finish() && AppendWithOptimalHuffmanTables(head.Copy(), symbols, layout, result))
            return result;
    } catch (const std::system_error& e) {
        throw Error(Tr("Could not encode the picture."),
                    Format(Tr("The encoder's scratch file could not be read back: {0}."), {std::strerror(e.code().value())}));
    }
    throw Error(Tr("Could not encode the picture."), Format(Tr("The JPEG encoder reported: {0}."), {"its file is not a baseline JPEG"}));
}

} // namespace engine
