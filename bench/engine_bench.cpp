// SPDX-License-Identifier: GPL-3.0-or-later
// Speed of the picture engine, side by side with the floor each step is measured against:
//  - opening (two decodes at once, as the window does) against one bare GdkPixbuf decode of the file,
//    and for PNG against one decode by the program's own reader and one by libpng alone;
//  - painting a 24-megapixel picture into the 1000 x 600 window against Cairo's GOOD filter;
//  - saving as JPEG against libjpeg-turbo's encode alone of the same pixels in memory;
//  - the Huffman tables made for each picture: keeping a JPEG's symbols, and coding them anew.
// Pictures of 1, 12 and 24 megapixels are made at start (100 with KORVANTILE_BENCH_LARGE=1).

#include "engine/codecs/JpegEncoder.h"
#include "engine/codecs/JpegHuffman.h"
#include "engine/codecs/JpegScan.h"
#include "engine/codecs/PngDecoder.h"
#include "engine/front/FileReference.h"
#include "framework/Graphics.h"
#include "framework/ObjectHandles.h"
#include "tests/support/Fixtures.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <jpeglib.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <map>
#include <unistd.h>

namespace {

// The name is part of the benchmark names, of the file names in file_for and the key of the cache
// in coefficients_of, so two sizes must not share one: the second would be given the files and
// coefficients of the first.
struct Size {
    const char* name;
    int width, height;
};

std::vector<Size> sizes()
{
    std::vector<Size> list{{"1MP", 1155, 866}, {"12MP", 4000, 3000}, {"24MP", 6000, 4000}};
    // The variable only has to be set: its value is not looked at, so 0 adds the large size too.
    if (std::getenv("KORVANTILE_BENCH_LARGE"))
        list.push_back({"100MP", 12000, 8334});
    return list;
}

// The names are keys that file_for turns into a file. These five are also measured against a bare
// GdkPixbuf decode, and those that start with png against libpng as well.
const char* const kFormats[] = {"bmp24", "png-rgb", "png-rgba", "tiff", "tiff-lzw"};
// The other kinds, for the open against one decode of the program's own.
const char* const kOtherKinds[] = {"png-palette", "png-grey", "png-interlaced", "png-16", "tiff-tiled",
                                   "tiff-jpeg", "tiff-cmyk", "tiff-16", "bmp-rle8"};

// Made at the first call and shared by the test files and the saved JPEG, so a run that asks for
// neither makes no folder.
test::TempFolder& folder()
{
    static test::TempFolder f;
    return f;
}

// The file of a size and format, written the first time a benchmark asks for it.
std::string file_for(const Size& size, const std::string& format)
{
    // The prefix of the format alone decides the extension; what starts with neither png nor bmp
    // becomes a .tiff.
    const std::string extension = format.starts_with("png") ? ".png" : format.starts_with("bmp") ? ".bmp" : ".tiff";
    const std::string path = folder() / (std::string(size.name) + "-" + format + extension);
    // The library may call a benchmark function several times to settle its number of iterations,
    // and several benchmarks share a file. The check comes before the gradient is made, so the
    // later calls cost next to nothing.
    if (std::filesystem::exists(path))
        return path;
    const test::Rgba picture = test::Gradient(size.width, size.height, true);
    // A format added to the lists above needs a branch here: a name that matches none reaches the
    // last else and is written as an uncompressed 8-bit RGB TIFF.
    if (format == "bmp24")
        test::WriteBmp(path, picture, {.bits = 24});
    else if (format == "bmp-rle8")
        test::WriteBmp(path, picture, {.bits = 8, .rle = true});
    else if (format == "png-palette")
        test::WritePngVariant(path, picture, {.color_type = PNG_COLOR_TYPE_PALETTE, .bit_depth = 8});
    else if (format == "png-grey")
        test::WritePngVariant(path, picture, {.color_type = PNG_COLOR_TYPE_GRAY, .bit_depth = 8});
    else if (format == "png-interlaced")
        test::WritePngVariant(path, picture, {.color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8, .interlaced = true});
    else if (format == "png-16")
        test::WritePngVariant(path, picture, {.color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 16});
    else if (format == "tiff-tiled")
        test::WriteTiff(path, picture, {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_LZW, .tiled = true});
    else if (format == "tiff-jpeg")
        test::WriteTiff(path, picture, {.photometric = PHOTOMETRIC_YCBCR, .bits = 8, .compression = COMPRESSION_JPEG});
    else if (format == "tiff-cmyk")
        test::WriteTiff(path, picture, {.photometric = PHOTOMETRIC_SEPARATED, .bits = 8, .compression = COMPRESSION_LZW});
    else if (format == "tiff-16")
        test::WriteTiff(path, picture, {.photometric = PHOTOMETRIC_RGB, .bits = 16, .compression = COMPRESSION_ADOBE_DEFLATE});
    else if (format == "png-rgb")
        test::WritePngVariant(path, picture, {.color_type = PNG_COLOR_TYPE_RGB, .bit_depth = 8});
    else if (format == "png-rgba")
        test::WritePngVariant(path, picture, {.color_type = PNG_COLOR_TYPE_RGB_ALPHA, .bit_depth = 8});
    else
        test::WriteTiff(path, picture, {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = format == "tiff-lzw" ? COMPRESSION_LZW : COMPRESSION_NONE});
    return path;
}

// The pixels are those of one iteration; the counter multiplies them by the iterations and divides
// by the measured time. Ten iterations of 24 megapixels in 2 seconds give 120 MP/s.
void set_megapixels(benchmark::State& state, double pixels)
{
    state.counters["MP/s"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Open(benchmark::State& state, Size size, std::string format)
{
    // The file is written here, before the loop, so that making it is not timed.
    const engine::FileReference file(file_for(size, format));
    for (auto _ : state) {
        // As the window opens: the image well's decode on a thread of its own, beside the first.
        auto second = std::async(std::launch::async, [&] { return engine::Picture::Open(file); });
        // Runs on this thread while the other decodes. Should it throw, the future's destructor
        // still waits for the other thread, so the file that thread refers to outlives it.
        auto first = file.OpenAsPicture();
        // Waiting for the second picture keeps the iteration open until both decodes are done.
        benchmark::DoNotOptimize(second.get().get());
    }
    set_megapixels(state, double(size.width) * size.height);
}

void BM_OneBareDecode(benchmark::State& state, Size size, std::string format)
{
    const std::string path = file_for(size, format);
    for (auto _ : state) {
        GError* error = nullptr;
        // The call hands over a reference that must be given back in each round; otherwise every
        // round of a 24-megapixel RGB file would leave 72 MB behind.
        auto pixbuf = fw::GRef<GdkPixbuf>::Adopt(gdk_pixbuf_new_from_file(path.c_str(), &error));
        if (!pixbuf) {
            state.SkipWithError(error ? error->message : "no picture");
            g_clear_error(&error);
            // SkipWithError only marks the run as failed; the loop has to be left by hand.
            break;
        }
        benchmark::DoNotOptimize(pixbuf.get());
    }
    set_megapixels(state, double(size.width) * size.height);
}

// One decode of the program's own, as korvantile-convert's would be without the window's second.
void BM_OneDecode(benchmark::State& state, Size size, std::string format)
{
    const engine::FileReference file(file_for(size, format));
    for (auto _ : state)
        benchmark::DoNotOptimize(file.OpenAsPicture().get());
    set_megapixels(state, double(size.width) * size.height);
}

// One decode of a PNG file: by the program's own reader where it takes the file, or by libpng alone.
void BM_OnePngDecode(benchmark::State& state, Size size, std::string format, engine::PngReader reader)
{
    const std::string path = file_for(size, format);
    // One descriptor serves all the iterations, so opening the file is not timed, and a decode
    // must not depend on the file offset that the one before it left.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    engine::WholePictureSink whole;
    for (auto _ : state)
        benchmark::DoNotOptimize(engine::DecodePng(fd, path, whole, reader).get());
    ::close(fd);
    set_megapixels(state, double(size.width) * size.height);
}

engine::PicturePtr photo(int width, int height)
{
    static std::map<std::pair<int, int>, engine::PicturePtr> cache;
    // This has to be a reference: a new size gets an empty pointer in the map, and the assignment
    // below fills that entry. The pictures then stay in memory until the program ends, 96 MB for
    // 24 megapixels at 4 bytes each.
    auto& picture = cache[{width, height}];
    if (!picture)
        picture = test::ToPicture(test::Gradient(width, height));
    return picture;
}

void BM_DrawPicture(benchmark::State& state)
{
    const auto picture = photo(6000, 4000);
    // The picture fills 900 of the 1000 columns: 6000 x 4000 is 3:2, and so is 900 x 600.
    fw::SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1000, 600));
    fw::CairoPtr cr(cairo_create(surface.get()));
    fw::Graphics g(cr.get(), 1000, 600);
    for (auto _ : state)
        g.DrawPicture(*picture, 0, 0, 900, 600, 0, 0, 6000, 4000);
}

void BM_CairoGoodFilter(benchmark::State& state)
{
    const auto picture = photo(6000, 4000);
    // Cairo neither copies nor owns these pixels, so the picture is declared first and released
    // last. The stride of 6000 * 4 bytes holds only for rows without padding between them.
    fw::SurfacePtr source(cairo_image_surface_create_for_data(const_cast<unsigned char*>(picture->Data()),
                                                              CAIRO_FORMAT_ARGB32, 6000, 4000, 6000 * 4));
    fw::SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1000, 600));
    fw::CairoPtr cr(cairo_create(surface.get()));
    for (auto _ : state) {
        // Without the save and restore the scales would multiply: 0.15 in the first round, 0.0225
        // in the second.
        cairo_save(cr.get());
        cairo_scale(cr.get(), 900.0 / 6000, 600.0 / 4000);
        cairo_set_source_surface(cr.get(), source.get(), 0, 0);
        // Each call that sets the source surface makes a new pattern with the default filter, so
        // the filter is set after it, in every round.
        cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_GOOD);
        cairo_paint(cr.get());
        cairo_restore(cr.get());
        cairo_surface_flush(surface.get());
    }
}

void BM_Save(benchmark::State& state, Size size)
{
    const auto picture = photo(size.width, size.height);
    // One name for all sizes and qualities, so every save but the first finds a file already
    // there.
    const engine::FileReference file(folder() / "saved.jpg");
    for (auto _ : state)
        picture->Save(file, engine::Picture::kFormatJPEG, static_cast<int>(state.range(0)));
    set_megapixels(state, double(size.width) * size.height);
}

void BM_EncodeOnly(benchmark::State& state, Size size)
{
    const auto picture = photo(size.width, size.height);
    for (auto _ : state) {
        // The encode of BM_Save without its file; the difference between the two is the cost of
        // saving to the folder.
        auto bytes = engine::EncodeJpeg(*picture, static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(bytes.Size());
    }
    set_megapixels(state, double(size.width) * size.height);
}

// libjpeg-turbo alone: the same pixels, the same settings, straight from memory.
void BM_LibjpegAlone(benchmark::State& state, Size size)
{
    const auto picture = photo(size.width, size.height);
    for (auto _ : state) {
        jpeg_compress_struct cinfo;
        jpeg_error_mgr errors;
        // The error handler must be in place before the compressor is created, since creating it
        // can already report an error. The standard handler ends the process on a fatal one.
        cinfo.err = jpeg_std_error(&errors);
        jpeg_create_compress(&cinfo);
        // A null buffer of size 0 makes libjpeg allocate the output itself and enlarge it as
        // needed; the caller then has to free it.
        unsigned char* out = nullptr;
        unsigned long out_size = 0;
        jpeg_mem_dest(&cinfo, &out, &out_size);
        cinfo.image_width = static_cast<JDIMENSION>(size.width);
        cinfo.image_height = static_cast<JDIMENSION>(size.height);
        cinfo.input_components = 4;
        // Four bytes a pixel in the order blue, green, red and one ignored, which is how Cairo's
        // 32-bit pixels lie in memory on a little-endian machine.
        cinfo.in_color_space = JCS_EXT_BGRX;
        // The defaults depend on the input colour space, so that is set first; they also reset
        // quality, sampling and coding, so those follow.
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, static_cast<int>(state.range(0)), TRUE);
        // The defaults halve the chroma both ways (4:2:0). From quality 90 luma is sampled 1 x 1
        // like the chroma, which gives 4:4:4; of the qualities registered in main only 100 gets
        // here.
        if (state.range(0) >= 90)
            cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 1;
        // The second argument chooses the standard Huffman tables (0) or tables made for this
        // picture (1), which cost another pass.
        cinfo.optimize_coding = state.range(1) != 0;
        jpeg_start_compress(&cinfo, TRUE);
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW row = const_cast<JSAMPROW>(reinterpret_cast<const JSAMPLE*>(picture->Row(cinfo.next_scanline)));
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        // With optimised coding the entropy coding happens here, and only now do the buffer and
        // its size hold their final values.
        jpeg_finish_compress(&cinfo);
        jpeg_destroy_compress(&cinfo);
        state.counters["bytes"] = static_cast<double>(out_size);
        // Destroying the compressor does not free the output buffer.
        std::free(out);
    }
    set_megapixels(state, double(size.width) * size.height);
}

// The quantised coefficients of the photo's JPEG at quality 80 (4:2:0), unit by unit, as the
// encoder hands them to the keeper of symbols.
struct Coefficients {
    engine::jpegscan::Layout layout;
    std::vector<std::int16_t> values; // six blocks of 64 a unit
};

const Coefficients& coefficients_of(const Size& size)
{
    static std::map<std::string, Coefficients> cache;
    // An entry without values is one not made yet. References into a std::map stay valid when
    // others are added, so callers may keep the one returned.
    Coefficients& c = cache[size.name];
    if (!c.values.empty())
        return c;
    const engine::SpillingBytes jpeg = engine::EncodeJpeg(*photo(size.width, size.height), 80);
    std::vector<std::uint8_t> bytes(jpeg.Size());
    jpeg.Read(0, bytes.size(), bytes.data());
    jpeg_decompress_struct d;
    jpeg_error_mgr errors;
    d.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&d);
    // The library reads from this memory without copying it, so the bytes must live until the
    // decompressor is destroyed.
    jpeg_mem_src(&d, bytes.data(), bytes.size());
    jpeg_read_header(&d, TRUE);
    // Undoes only the entropy coding, so the values are still quantised. The arrays belong to the
    // decompressor and go with it.
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
    // A unit covers 16 x 16 pixels, and a part of one counts as whole: 1155 x 866 gives 73 x 55,
    // or 4015 units.
    const std::size_t across = (d.image_width + 15) / 16, down = (d.image_height + 15) / 16;
    // The last number of each triple is the component's blocks in a unit, 4 + 1 + 1 = 6; the first
    // two are the table numbers that BM_CodeSymbols fills.
    c.layout = {across * down, {{0, 4, 4}, {1, 5, 1}, {1, 5, 1}}};
    // Blocks that libjpeg does not count stay zero: at a width of 1155 luma has 145 blocks across,
    // while 73 units have room for 146.
    c.values.resize(c.layout.units * 6 * 64);
    for (int component = 0; component < 3; ++component) {
        const jpeg_component_info& info = d.comp_info[component];
        for (JDIMENSION y = 0; y < info.height_in_blocks; ++y) {
            JBLOCKARRAY row = d.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&d), arrays[component], y, 1, FALSE);
            for (JDIMENSION x = 0; x < info.width_in_blocks; ++x) {
                // Luma has 2 x 2 blocks in a unit, each chroma component one. With 73 units
                // across, luma block x = 5, y = 3 belongs to unit 1 * 73 + 2 = 75, as its block 1
                // * 2 + 1 = 3; components 1 and 2 are blocks 4 and 5.
                const std::size_t unit = component == 0 ? y / 2 * across + x / 2 : y * across + x;
                const std::size_t block = component == 0 ? y % 2 * 2 + x % 2 : 3 + static_cast<std::size_t>(component);
                if (unit < c.layout.units)
                    std::copy_n(row[0][x], 64, &c.values[(unit * 6 + block) * 64]);
            }
        }
    }
    jpeg_destroy_decompress(&d);
    return c;
}

engine::jpegscan::Symbols kept_symbols(const Coefficients& c)
{
    engine::jpegscan::Symbols symbols;
    // The keeper fills the symbols it is given, unit by unit in scan order; Finish follows the
    // last unit, before anyone reads them.
    engine::jpegscan::SymbolKeeper keeper(symbols, c.layout);
    for (std::uint64_t unit = 0; unit < c.layout.units; ++unit) {
        const std::int16_t* blocks[6];
        for (std::size_t b = 0; b < 6; ++b)
            blocks[b] = &c.values[(unit * 6 + b) * 64];
        keeper.Unit(blocks);
    }
    keeper.Finish();
    return symbols;
}

// The symbols kept as the encoder makes them, on one core.
void BM_KeepSymbols(benchmark::State& state, Size size)
{
    // Encoding the photo and reading back its coefficients happens here, outside the timed loop.
    const Coefficients& c = coefficients_of(size);
    for (auto _ : state)
        benchmark::DoNotOptimize(kept_symbols(c).runs.size());
    set_megapixels(state, double(size.width) * size.height);
}

// The kept symbols coded with the tables made for them, on one core (the keeping not timed).
void BM_CodeSymbols(benchmark::State& state, Size size)
{
    const Coefficients& c = coefficients_of(size);
    std::size_t coded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        engine::jpegscan::Symbols symbols = kept_symbols(c);
        state.ResumeTiming();
        std::array<engine::jpegscan::WriteTable, 8> codes;
        // Only the four tables named in the layout are made; the other slots of the eight are left
        // alone.
        for (const std::size_t t : {0, 1, 4, 5}) {
            std::uint64_t counts[256];
            // Works on a copy, so the kept counts stay as they are whatever the making of the
            // table does to its input.
            std::copy(symbols.counts[t].begin(), symbols.counts[t].end(), counts);
            const engine::HuffmanTable table = engine::OptimalHuffmanTable(counts);
            codes[t] = engine::jpegscan::make_write_table(table.bits, table.symbols);
        }
        // Starts again in each round, so the counter shows the bytes of one coding and not the sum
        // of all.
        coded = 0;
        engine::jpegscan::code_symbols(symbols, c.layout, codes, false, [&](const std::uint8_t*, std::size_t n) { coded += n; });
    }
    state.counters["bytes"] = static_cast<double>(coded);
    set_megapixels(state, double(size.width) * size.height);
}

} // namespace

int main(int argc, char** argv)
{
    // Takes the library's own options, such as a filter, out of the arguments. Registering only
    // stores a function with copies of its arguments, so files and photos are made just for the
    // benchmarks that run.
    benchmark::Initialize(&argc, argv);
    for (const Size& size : sizes()) {
        for (const char* format : kFormats) {
            benchmark::RegisterBenchmark((std::string("Open/") + size.name + "/" + format).c_str(), BM_Open, size, format)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((std::string("OneBareDecode/") + size.name + "/" + format).c_str(),
                                         BM_OneBareDecode, size, format)
                ->Unit(benchmark::kMillisecond);
            if (std::string(format).starts_with("png"))
                for (const auto& [name, reader] : {std::pair{"own", engine::PngReader::kFastest}, std::pair{"libpng", engine::PngReader::kLibpngOnly}})
                    benchmark::RegisterBenchmark((std::string("OnePngDecode/") + size.name + "/" + format + "/" + name).c_str(),
                                                 BM_OnePngDecode, size, format, reader)
                        ->Unit(benchmark::kMillisecond);
        }
        // Every kind: the window's open against one decode of the program's own.
        std::vector<std::string> kinds(std::begin(kFormats), std::end(kFormats));
        kinds.insert(kinds.end(), std::begin(kOtherKinds), std::end(kOtherKinds));
        for (const std::string& kind : kinds) {
            // The five main formats had their Open registered above and would otherwise be run
            // twice.
            if (std::find(std::begin(kFormats), std::end(kFormats), kind) == std::end(kFormats))
                benchmark::RegisterBenchmark((std::string("Open/") + size.name + "/" + kind).c_str(), BM_Open, size, kind)
                    ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((std::string("OneDecode/") + size.name + "/" + kind).c_str(), BM_OneDecode, size, kind)
                ->Unit(benchmark::kMillisecond);
        }
        // The quality reaches the functions as range(0) and ends the name, as in Save/12MP/80.
        for (int quality : {100, 80, 50, 25}) {
            benchmark::RegisterBenchmark((std::string("Save/") + size.name).c_str(), BM_Save, size)
                ->Arg(quality)->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((std::string("EncodeOnly/") + size.name).c_str(), BM_EncodeOnly, size)
                ->Arg(quality)->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((std::string("LibjpegAlone/") + size.name).c_str(), BM_LibjpegAlone, size)
                ->Args({quality, 0})->Args({quality, 1})->Unit(benchmark::kMillisecond);
        }
    }
    // These have no format or quality, as the coefficients are always those of quality 80.
    // Registered after the loop above, they also run after its benchmarks.
    for (const Size& size : sizes()) {
        benchmark::RegisterBenchmark((std::string("KeepSymbols/") + size.name).c_str(), BM_KeepSymbols, size)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("CodeSymbols/") + size.name).c_str(), BM_CodeSymbols, size)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("DrawPicture/24MP-to-900x600", BM_DrawPicture)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("CairoGoodFilter/24MP-to-900x600", BM_CairoGoodFilter)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
