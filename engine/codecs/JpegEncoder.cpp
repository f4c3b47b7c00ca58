// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/codecs/JpegEncoder.h"
#include "engine/codecs/JpegHuffman.h"
#include "engine/codecs/JpegRows.h"

#include "engine/core/Error.h"
#include "engine/core/OrderedWork.h"
#include "engine/core/Resources.h"
#include "engine/core/Rows.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>
#include <jpegint.h>

namespace engine {
namespace {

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

// Where libjpeg writes a stripe's file: a buffer added to `file` each time it is full. With tables
// made for the picture, it writes no coded data (the keeper below has the symbols), only the
// segments around it.
struct Destination {
    jpeg_destination_mgr base;
    std::uint8_t* buffer;
    std::size_t capacity;
    std::vector<std::uint8_t>* file;
};

void on_start_output(j_compress_ptr) {}

// The buffer's first `size` bytes added to the file (libjpeg's way out, a longjmp, when memory
// runs out: nothing of C++ is left to unwind by then).
void add_to_file(j_compress_ptr cinfo, std::size_t size)
{
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    bool out_of_memory = false;
    try {
        dest->file->insert(dest->file->end(), dest->buffer, dest->buffer + size);
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    if (out_of_memory)
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
}

boolean on_full_output(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    add_to_file(cinfo, dest->capacity);
    dest->base.next_output_byte = dest->buffer;
    dest->base.free_in_buffer = dest->capacity;
    return TRUE;
}

void on_end_output(j_compress_ptr cinfo)
{
    auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
    add_to_file(cinfo, dest->capacity - dest->base.free_in_buffer);
}

// How libjpeg lays out the scan of `rows` rows of a picture: a grey one block by block, a colour
// one in MCUs of four luminance blocks and one of each chroma (4:2:0) or of one each (4:4:4); the
// luminance with tables 0, the chroma with tables 1.
jpegscan::Layout scan_layout(std::int64_t width, std::int64_t rows, std::int64_t mcu, bool grey)
{
    jpegscan::Layout layout;
    layout.units = static_cast<std::uint64_t>((width + mcu - 1) / mcu) * static_cast<std::uint64_t>((rows + mcu - 1) / mcu);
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

// What every stripe of the picture shares.
struct Job {
    const Picture* picture;
    int quality;
    bool full_chroma;
    JpegContent content;
    const std::vector<JSAMPLE>* grey_rows;
    RowSource* source;
    bool embed_profile;
};

// One stripe: rows `top` to `top + rows - 1`, into `destination`; its symbols kept by `keeping`
// in place of libjpeg's coder, for tables made for the picture, unless that is null. The rows of a
// picture's only stripe are waited for and given back one at a time, as the window of rows may
// hold fewer; those of one of several, a stripe at a time (the window holds two stripes at least).
struct Stripe {
    std::int64_t top, rows;
    bool alone;
    std::vector<JSAMPLE>* row_buffer;
    Destination* destination;
    const jpegscan::Layout* layout;
    KeepingCoder* keeping;
};

// The colour space an ICC profile describes, from its header ("RGB ", "GRAY", "CMYK", …).
std::string_view profile_space(const std::vector<std::uint8_t>& profile)
{
    return profile.size() >= 20 ? std::string_view(reinterpret_cast<const char*>(profile.data()) + 16, 4) : std::string_view();
}

// Encodes a stripe as a JPEG file of its own (the first carries the picture's metadata). libjpeg
// reports errors with longjmp, so this function holds no object with a destructor: the caller owns
// every buffer, the output's included.
bool encode(const Job* job, const Stripe* stripe, ErrorManager* errors)
{
    jpeg_compress_struct cinfo;
    cinfo.err = jpeg_std_error(&errors->base);
    errors->base.error_exit = on_error;
    if (setjmp(errors->jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    cinfo.dest = &stripe->destination->base;
    cinfo.image_width = static_cast<JDIMENSION>(job->picture->Width());
    cinfo.image_height = static_cast<JDIMENSION>(stripe->rows);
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
    const bool first = stripe->top == 0;
    const PictureMetadata* metadata = first ? job->picture->Metadata().get() : nullptr;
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
    if (first && job->embed_profile)
        jpeg_write_icc_profile(&cinfo, profile.data(), static_cast<unsigned int>(profile.size()));
    if (metadata)
        write_segment(JPEG_APP0 + 13, metadata->iptc);
    // The scan is laid out by now: its symbols are kept from its first block on, where it is laid
    // out as the keeper expects.
    if (stripe->keeping) {
        std::int64_t blocks = 0;
        for (const auto& part : stripe->layout->parts)
            blocks += part.blocks;
        if (std::uint64_t{cinfo.MCUs_per_row} * cinfo.MCU_rows_in_scan != stripe->layout->units || cinfo.blocks_in_MCU != blocks) {
            std::strcpy(errors->message, "its scan is not laid out as expected");
            jpeg_destroy_compress(&cinfo);
            return false;
        }
        cinfo.entropy = &stripe->keeping->base;
    }
    std::int64_t ready = 0;
    while (cinfo.next_scanline < cinfo.image_height) {
        // A reader that cancels (a window closing, a signal) stops the encoder between rows, also
        // when every row has arrived already.
        const std::int64_t y = stripe->top + cinfo.next_scanline;
        if ((y >= ready && (ready = job->source->WaitForRows(stripe->alone ? y + 1 : stripe->top + stripe->rows)) <= y) ||
            job->source->Cancelled()) {
            std::strcpy(errors->message, "the picture could not be read to its end");
            jpeg_destroy_compress(&cinfo);
            return false;
        }
        JSAMPROW row = const_cast<JSAMPROW>(RowForJpeg(*job->picture, y, job->content, *job->grey_rows, *stripe->row_buffer));
        jpeg_write_scanlines(&cinfo, &row, 1);
        // libjpeg has taken the row into buffers of its own.
        if (stripe->alone)
            job->source->RowsTaken(cinfo.next_scanline);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

Error encoder_failed(const char* reason)
{
    return Error(Tr("Could not encode the picture."), Format(Tr("The JPEG encoder reported: {0}."), {reason}));
}

// A picture's JPEG in stripes (see JpegStripes.h), from the picture's size alone: encoded side by
// side on the cores there are, and handed on in order, their rows given back to the decoder and
// their coded data, or their symbols, added to the file's. A picture under a megapixel is one
// stripe, without restart markers.
class StripedEncoding {
public:
    StripedEncoding(const Job& job, bool optimal)
        : m_job(job), m_optimal(optimal), m_width(job.picture->Width()), m_height(job.picture->Height()),
          m_mcu(job.content.grey || job.full_chroma ? 8 : 16)
    {
        const std::int64_t rows = StripeRows(m_width, m_height, m_mcu);
        m_stripe_rows = rows > 0 ? std::min(rows, m_height) : m_height;
        m_stripes = static_cast<std::uint64_t>((m_height + m_stripe_rows - 1) / m_stripe_rows);
        m_interval = m_stripes > 1 ? static_cast<std::uint32_t>((m_width + m_mcu - 1) / m_mcu * (m_stripe_rows / m_mcu)) : 0u;
    }

    JpegBytes Encode()
    {
        const std::size_t encoders = HuffmanThreadsWelcome() ? std::min<std::size_t>(UsableCores(), m_stripes) : 1;
        m_slots.resize(OrderedWork::Slots(encoders));
        m_buffers.resize(encoders);
        m_row_buffers.assign(encoders, std::vector<JSAMPLE>(static_cast<std::size_t>(m_width) * 4));
        OrderedWork::Run(
            m_stripes, encoders,
            [&](std::size_t encoder, std::size_t slot, std::uint64_t stripe) { stopping_all([&] { encode_stripe(encoder, slot, stripe); }); },
            [&](std::size_t slot, std::uint64_t stripe) { stopping_all([&] { hand_on(slot, stripe); }); });
        if (!m_optimal) {
            constexpr std::uint8_t kEnd[] = {0xFF, 0xD9};
            m_result.Append(kEnd, 2);
            return std::move(m_result);
        }
        // A reader that cancels stops the coding too, between runs of symbols.
        try {
            if (!AppendWithOptimalHuffmanTables(*m_head, m_interval, m_symbols, scan_layout(m_width, m_height, m_mcu, m_job.content.grey),
                                                m_result, [&] { return m_job.source->Cancelled(); }))
                throw encoder_failed("the picture could not be read to its end");
        } catch (const std::system_error& e) {
            throw Error(Tr("Could not encode the picture."),
                        Format(Tr("The encoder's scratch file could not be read back: {0}."), {std::strerror(e.code().value())}));
        }
        return std::move(m_result);
    }

private:
    // What a stripe leaves for its turn: libjpeg's file of it, and its symbols.
    struct Slot {
        std::vector<std::uint8_t> file;
        jpegscan::Symbols symbols;
    };

    // A stripe that fails stops the reading too, so that no encoder waits for rows that cannot
    // come now that the stripe's are never given back.
    template <typename Step>
    void stopping_all(Step&& step)
    {
        try {
            step();
        } catch (...) {
            m_job.source->Cancel();
            throw;
        }
    }

    void encode_stripe(std::size_t encoder, std::size_t s, std::uint64_t stripe)
    {
        constexpr std::size_t kBuffer = 256 << 10;
        if (!m_buffers[encoder])
            m_buffers[encoder].reset(new std::uint8_t[kBuffer]);
        Slot& slot = m_slots[s];
        const auto top = static_cast<std::int64_t>(stripe) * m_stripe_rows;
        const std::int64_t rows = std::min(m_stripe_rows, m_height - top);
        const jpegscan::Layout layout = scan_layout(m_width, rows, m_mcu, m_job.content.grey);
        jpegscan::SymbolKeeper keeper(slot.symbols, layout);
        KeepingCoder keeping{{keeping_start_pass, keep_mcu, keeping_finish_pass}, &keeper};
        Destination destination{{}, m_buffers[encoder].get(), kBuffer, &slot.file};
        destination.base.next_output_byte = destination.buffer;
        destination.base.free_in_buffer = kBuffer;
        destination.base.init_destination = on_start_output;
        destination.base.empty_output_buffer = on_full_output;
        destination.base.term_destination = on_end_output;
        const Stripe part{top, rows, m_stripes == 1, &m_row_buffers[encoder], &destination, &layout, m_optimal ? &keeping : nullptr};
        ErrorManager errors{};
        if (!encode(&m_job, &part, &errors)) {
            if (errors.base.msg_code == JERR_OUT_OF_MEMORY)
                throw std::bad_alloc();
            throw encoder_failed(errors.message);
        }
        if (m_optimal && !keeper.Finish())
            throw encoder_failed("its scan is not laid out as expected");
    }

    void hand_on(std::size_t s, std::uint64_t stripe)
    {
        Slot& slot = m_slots[s];
        m_job.source->RowsTaken(std::min(static_cast<std::int64_t>(stripe + 1) * m_stripe_rows, m_height));
        const std::vector<std::uint8_t>& file = slot.file;
        if (stripe == 0) {
            m_head = HeadOfStripes(file, static_cast<std::uint32_t>(m_height));
            if (!m_head)
                throw encoder_failed("its file is not a baseline JPEG");
            if (!m_optimal)
                AppendJpegHead(*m_head, m_head->tables, m_interval, m_result);
        }
        const bool restart_after = stripe + 1 < m_stripes;
        if (m_optimal) {
            for (std::size_t t = 0; t < m_symbols.counts.size(); ++t)
                for (std::size_t v = 0; v < 256; ++v)
                    m_symbols.counts[t][v] += slot.symbols.counts[t][v];
            slot.symbols.runs.back().restart_after = restart_after;
            for (auto& run : slot.symbols.runs)
                m_symbols.Keep(std::move(run));
        } else {
            const auto data = ScanDataOf(file);
            if (!data)
                throw encoder_failed("its file is not a baseline JPEG");
            m_result.Append(data->data(), data->size());
            if (restart_after) {
                const std::uint8_t restart[2] = {0xFF, static_cast<std::uint8_t>(0xD0 + stripe % 8)};
                m_result.Append(restart, 2);
            }
        }
        slot = Slot();
    }

    const Job& m_job;
    const bool m_optimal;
    const std::int64_t m_width, m_height, m_mcu;
    std::int64_t m_stripe_rows = 0;
    std::uint64_t m_stripes = 0;
    std::uint32_t m_interval = 0; // in MCUs: those of a stripe
    std::vector<Slot> m_slots;
    std::vector<std::unique_ptr<std::uint8_t[]>> m_buffers; // each encoder's, for libjpeg's file
    std::vector<std::vector<JSAMPLE>> m_row_buffers;
    std::optional<JpegHead> m_head;
    jpegscan::Symbols m_symbols{kSymbolsHeld};
    JpegBytes m_result{kJpegHeldInMemory};
};

} // namespace

JpegBytes EncodeJpeg(const Picture& picture, int quality, JpegCoding coding)
{
    WholePictureSource whole(picture);
    return EncodeJpeg(picture, quality, whole, coding);
}

JpegBytes EncodeJpeg(const Picture& picture, int quality, RowSource& source, JpegCoding coding)
{
    std::vector<JSAMPLE> grey_rows;
    auto content = InspectForJpeg(picture, source, grey_rows);
    if (!content)
        throw Error(Tr("Could not encode the picture."), Tr("The picture could not be read to its end."));
    // Grey pixels under an RGB profile stay RGB, so that the profile still describes them.
    const auto& profile = picture.IccProfile();
    if (profile_space(profile) == "RGB ")
        content->grey = false;
    const bool embed = !profile.empty() && profile.size() <= kLargestJpegProfile &&
                       profile_space(profile) == (content->grey ? "GRAY" : "RGB ");
    const bool full_chroma = coding.chroma == Chroma::kFull || (coding.chroma == Chroma::kByQuality && quality >= 90);
    // With tables made for the picture, libjpeg writes only the segments around each stripe's scan,
    // and a keeper in place of its coder keeps the symbols, coded once every one is counted.
    const Job job{&picture, quality, full_chroma, *content, &grey_rows, &source, embed};
    return StripedEncoding(job, coding.tables == HuffmanTables::kOptimal).Encode();
}

} // namespace engine
