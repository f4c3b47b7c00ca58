// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/Jpeg.h"

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <jpeglib.h>

namespace test {
namespace {

// Reads and writes JPEG data through libjpeg, so that tests have a reference for pixels,
// quantisation tables and encoded bytes. ReadJpeg and LibjpegTable go through helpers that return
// false on a libjpeg error: on_error casts the library's error pointer back to this struct, so
// base must remain its first member, and jumps to the helper's setjmp. LibjpegOptimised and
// LibjpegEncoded use the standard error manager, which ends the process on a fatal error. Psnr and
// FromHuffmanTablesOn compare or cut results without calling the library.
struct Errors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// libjpeg does not allow error_exit to return, so control leaves by longjmp, and the 1 makes
// setjmp take the failure branch.
void on_error(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<Errors*>(cinfo->err)->jump, 1); }

// After a successful read the caller owns icc and rgb and releases both with free. icc is null
// when the file has no profile.
struct Raw {
    int width, height, components, luma_h, luma_v;
    unsigned luma[64], chroma[64];
    bool jfif;
    unsigned char* icc;
    unsigned icc_size;
    unsigned char* rgb; // malloc'd, width * height * 3
};

// Plain data only: libjpeg reports errors with longjmp.
bool read_raw(FILE* file, Raw* raw)
{
    jpeg_decompress_struct cinfo;
    Errors errors;
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = on_error;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    // Markers must be requested before the header is read, or jpeg_read_icc_profile would find no
    // saved APP2 data.
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    raw->width = static_cast<int>(cinfo.image_width);
    raw->height = static_cast<int>(cinfo.image_height);
    raw->components = cinfo.num_components;
    raw->luma_h = cinfo.comp_info[0].h_samp_factor;
    raw->luma_v = cinfo.comp_info[0].v_samp_factor;
    raw->jfif = cinfo.saw_JFIF_marker;
    // Tables are taken from slots 0 and 1, in natural and not zigzag order. An empty slot, common
    // for the second in grey files, is reported as zeros.
    for (int i = 0; i < 64; ++i) {
        raw->luma[i] = cinfo.quant_tbl_ptrs[0] ? cinfo.quant_tbl_ptrs[0]->quantval[i] : 0;
        raw->chroma[i] = cinfo.quant_tbl_ptrs[1] ? cinfo.quant_tbl_ptrs[1]->quantval[i] : 0;
    }
    raw->icc = nullptr;
    raw->icc_size = 0;
    jpeg_read_icc_profile(&cinfo, &raw->icc, &raw->icc_size);
    // Reading the header sets a default output colour space, so the choice of RGB has to come
    // after it and before decompression starts. Grey files also come out with three channels.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    raw->rgb = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(raw->width) * raw->height * 3));
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = raw->rgb + static_cast<std::size_t>(cinfo.output_scanline) * raw->width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// No picture is compressed: setting the quality already fills both tables. The input colour space
// has to be set before jpeg_set_defaults, which depends on it. The last argument of
// jpeg_set_quality keeps the entries within 255, as baseline JPEG requires.
bool make_table(int quality, unsigned* luma, unsigned* chroma)
{
    jpeg_compress_struct cinfo;
    Errors errors;
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = on_error;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    cinfo.in_color_space = JCS_RGB;
    cinfo.input_components = 3;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    for (int i = 0; i < 64; ++i) {
        luma[i] = cinfo.quant_tbl_ptrs[0]->quantval[i];
        chroma[i] = cinfo.quant_tbl_ptrs[1]->quantval[i];
    }
    jpeg_destroy_compress(&cinfo);
    return true;
}

} // namespace

// ok stays false when the file cannot be opened or decoded, and the other fields then keep their
// defaults. The three decoded channels are widened to four with an alpha of 255, to match Rgba.
JpegFile ReadJpeg(const std::string& path)
{
    JpegFile result;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return result;
    Raw raw{};
    result.ok = read_raw(file, &raw);
    std::fclose(file);
    if (!result.ok)
        return result;
    result.width = raw.width;
    result.height = raw.height;
    result.components = raw.components;
    result.luma_h = raw.luma_h;
    result.luma_v = raw.luma_v;
    result.jfif = raw.jfif;
    std::copy(raw.luma, raw.luma + 64, result.luma.begin());
    std::copy(raw.chroma, raw.chroma + 64, result.chroma.begin());
    if (raw.icc) {
        result.icc_profile.assign(reinterpret_cast<char*>(raw.icc), raw.icc_size);
        std::free(raw.icc);
    }
    result.pixels = Rgba{raw.width, raw.height, {}};
    for (std::size_t i = 0; i < static_cast<std::size_t>(raw.width) * raw.height; ++i)
        result.pixels.pixels.insert(result.pixels.pixels.end(), {raw.rgb[i * 3], raw.rgb[i * 3 + 1], raw.rgb[i * 3 + 2], 255});
    std::free(raw.rgb);
    return result;
}

QuantTable LibjpegTable(int quality, int which)
{
    QuantTable luma{}, chroma{};
    make_table(quality, luma.data(), chroma.data());
    return which == 0 ? luma : chroma;
}

// Compares the colour channels only, over the length of the shorter picture. If every channel
// differs by 5, the mean square is 25 and the result is about 34.15 dB. Equal pictures, and empty
// ones, give 99 instead of infinity.
double Psnr(const Rgba& a, const Rgba& b)
{
    double squared = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); i += 4)
        for (int c = 0; c < 3; ++c, ++count) {
            const double d = double(a.pixels[i + static_cast<std::size_t>(c)]) - b.pixels[i + static_cast<std::size_t>(c)];
            squared += d * d;
        }
    const double mse = squared / static_cast<double>(std::max<std::size_t>(count, 1));
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Carries the quantised coefficients over without decoding to pixels, so only the entropy coding
// changes.
std::vector<std::uint8_t> LibjpegOptimised(const std::vector<std::uint8_t>& jpeg)
{
    jpeg_decompress_struct in{};
    jpeg_compress_struct out{};
    jpeg_error_mgr errors{};
    in.err = out.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&in);
    jpeg_create_compress(&out);
    jpeg_mem_src(&in, jpeg.data(), jpeg.size());
    jpeg_read_header(&in, TRUE);
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&in);
    jpeg_copy_critical_parameters(&in, &out);
    // jpeg_copy_critical_parameters does not carry over the restart interval.
    out.restart_interval = in.restart_interval;
    out.optimize_coding = TRUE;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&out, &buffer, &size);
    // The coefficient arrays belong to the decompressor, so it must stay alive until the
    // compressor has finished.
    jpeg_write_coefficients(&out, coefficients);
    jpeg_finish_compress(&out);
    jpeg_destroy_compress(&out);
    jpeg_finish_decompress(&in);
    jpeg_destroy_decompress(&in);
    std::vector<std::uint8_t> result(buffer, buffer + size);
    std::free(buffer);
    return result;
}

// Returns everything from the first Huffman table marker to the end, or nothing when none is
// found. The walk starts after the two-byte start marker and expects well-formed segments.
std::vector<std::uint8_t> FromHuffmanTablesOn(const std::vector<std::uint8_t>& jpeg)
{
    for (std::size_t at = 2; at + 4 <= jpeg.size();) {
        if (jpeg[at + 1] == 0xC4)
            return std::vector<std::uint8_t>(jpeg.begin() + static_cast<long>(at), jpeg.end());
        // A segment's length includes its own two bytes but not the marker: a length of 67 moves
        // on by 69.
        at += 2 + static_cast<std::size_t>(jpeg[at + 2] << 8 | jpeg[at + 3]);
    }
    return {};
}

std::vector<std::uint8_t> LibjpegEncoded(const Rgba& image, int quality, bool grey)
{
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(image.width);
    cinfo.image_height = static_cast<JDIMENSION>(image.height);
    cinfo.input_components = grey ? 1 : 4;
    cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_RGBX;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    // From quality 90 up, colour is kept at full resolution; below that the library's default 2 ×
    // 2 subsampling stays.
    if (!grey && quality >= 90)
        cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 1;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(image.width) * 4);
    while (cinfo.next_scanline < cinfo.image_height) {
        const std::uint8_t* pixels = image.pixels.data() + static_cast<std::size_t>(cinfo.next_scanline) * image.width * 4;
        for (int x = 0; x < image.width; ++x) {
            // Grey input takes the first channel of each pixel, so only the first width bytes of
            // the row are used.
            if (grey)
                row[static_cast<std::size_t>(x)] = pixels[4 * x];
            else
                std::copy(pixels + 4 * x, pixels + 4 * x + 4, row.begin() + 4 * x);
        }
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<std::uint8_t> result(buffer, buffer + size);
    std::free(buffer);
    return result;
}

} // namespace test
