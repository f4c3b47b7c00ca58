// SPDX-License-Identifier: GPL-3.0-or-later
// The program's own PNG reader against libpng: every filter on RGB and RGBA rows of every width
// gives the pixels written; and well-formed, damaged and unusual files open or are refused
// exactly as libpng alone opens or refuses them, with the same message.

#include "engine/codecs/PngDecoder.h"
#include "engine/codecs/PngDirect.h"
#include "engine/core/Error.h"
#include "engine/core/PictureArrival.h"
#include "tests/support/Fixtures.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Outcome {
    engine::PicturePtr picture;
    std::string message;
};

class File {
public:
    explicit File(const Bytes& bytes) : m_path(m_folder / "picture.png")
    {
        test::WriteFile(m_path, bytes);
        m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~File() { ::close(m_fd); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    Outcome Read(engine::PngReader reader) const
    {
        try {
            engine::WholePictureSink whole;
            return {engine::DecodePng(m_fd, m_path, whole, reader), {}};
        } catch (const engine::Error& error) {
            return {nullptr, std::string(error.what()) + " " + error.Detail()};
        }
    }
    // The file decoded for a reader that takes each row in order and is done with it, as the
    // JPEG encoder of korvantile-convert does: a large picture arrives through a window of rows,
    // copied here into a whole picture as they come.
    Outcome ReadTakingRowsInOrder() const
    {
        engine::PictureArrival arrival([&](engine::RowSink& to) { return engine::DecodePng(m_fd, m_path, to); },
                                   engine::PictureArrival::Rows::kTakenInOrder);
        try {
            return {test::TakeRowsInOrder(arrival), {}};
        } catch (const engine::Error& error) {
            return {nullptr, std::string(error.what()) + " " + error.Detail()};
        }
    }
    // Whether the program's own reader takes the file, rather than leaving it to libpng.
    int Fd() const { return m_fd; }
    const std::string& Path() const { return m_path; }
    bool TakenDirectly() const
    {
        engine::WholePictureSink whole;
        return engine::ReadPngDirect(m_fd, m_path, whole).whole;
    }

private:
    test::TempFolder m_folder;
    std::string m_path;
    int m_fd;
};

bool same_pixels(const engine::Picture& a, const engine::Picture& b)
{
    if (a.Width() != b.Width() || a.Height() != b.Height())
        return false;
    for (std::int64_t y = 0; y < a.Height(); ++y)
        if (std::memcmp(a.Row(y), b.Row(y), a.Stride()) != 0)
            return false;
    return true;
}

// Both readers, the same answer: the same pixels and profile, or the same message.
void expect_same_outcome(const File& file)
{
    const Outcome direct = file.Read(engine::PngReader::kFastest), libpng = file.Read(engine::PngReader::kLibpngOnly);
    ASSERT_EQ(direct.message, libpng.message);
    if (libpng.picture) {
        ASSERT_TRUE(direct.picture);
        EXPECT_TRUE(same_pixels(*direct.picture, *libpng.picture));
        EXPECT_EQ(direct.picture->IccProfile(), libpng.picture->IccProfile());
    }
}

TEST(PngReader, EveryFilterOnRgbAndRgbaRowsOfEveryWidth)
{
    const std::vector<std::vector<int>> filter_orders = {{0}, {1}, {2}, {3}, {4}, {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}};
    for (const bool alpha : {false, true})
        for (const int width : {1, 2, 3, 4, 5, 7, 37, 64}) {
            const test::Rgba source = test::Gradient(width, 13, alpha);
            for (const auto& filters : filter_orders) {
                SCOPED_TRACE(std::string(alpha ? "RGBA" : "RGB") + ", " + std::to_string(width) + " wide, filters " +
                             std::to_string(filters.front()) + (filters.size() > 1 ? " and on" : ""));
                const File file(test::PngFile(source, alpha, test::FilteredPngData(source, alpha, filters), 100));
                ASSERT_TRUE(file.TakenDirectly());
                const Outcome direct = file.Read(engine::PngReader::kFastest);
                ASSERT_TRUE(direct.picture) << direct.message;
                EXPECT_EQ(test::Difference(*direct.picture, source), 0);
                expect_same_outcome(file);
            }
        }
}

// Every colour value at every alpha, premultiplied four pixels at a time and one by one (the
// row's last pixels), exactly as the libpng path premultiplies.
TEST(PngReader, PremultipliesEveryValueAtEveryAlpha)
{
    test::Rgba source{259, 256, {}};
    source.pixels.resize(std::size_t{259} * 256 * 4);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 259; ++x) {
            std::uint8_t* pixel = source.at(x, y);
            pixel[0] = static_cast<std::uint8_t>(x);
            pixel[1] = static_cast<std::uint8_t>(255 - x);
            pixel[2] = static_cast<std::uint8_t>(x * 7);
            pixel[3] = static_cast<std::uint8_t>(y);
        }
    const File file(test::PngFile(source, true, test::FilteredPngData(source, true, {0, 1, 2, 3, 4})));
    ASSERT_TRUE(file.TakenDirectly());
    expect_same_outcome(file);
    // Each channel is c × a / 255 rounded to the nearest whole number (never a tie: 255 is odd).
    for (const engine::PngReader reader : {engine::PngReader::kFastest, engine::PngReader::kLibpngOnly}) {
        const Outcome outcome = file.Read(reader);
        ASSERT_TRUE(outcome.picture) << outcome.message;
        int wrong = 0;
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 259; ++x) {
                const std::uint8_t* in = source.at(x, y);
                const double a = in[3];
                const auto rounded = [&](int c) { return static_cast<std::uint32_t>(std::lround(c * a / 255.0)); };
                const std::uint32_t expected = in[3] << 24 | rounded(in[0]) << 16 | rounded(in[1]) << 8 | rounded(in[2]);
                wrong += outcome.picture->Row(y)[x] != expected;
            }
        EXPECT_EQ(wrong, 0) << (reader == engine::PngReader::kFastest ? "the program's own reader" : "libpng's path");
    }
}

// The data inflates as its chunks are read: however the compressed stream is cut into chunks
// (its header, its blocks and its checksum split anywhere, pieces larger than the reader takes at
// once), the picture is the same.
test::Rgba noise(int width, int height)
{
    test::Rgba picture{width, height, {}};
    picture.pixels.resize(std::size_t{4} * width * height);
    std::uint32_t state = 12345;
    for (auto& byte : picture.pixels) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return picture;
}

TEST(PngReader, TakesTheDataHoweverItIsCutIntoChunks)
{
    const test::Rgba noise = ::noise(300, 300);
    const Bytes data = test::FilteredPngData(noise, true, {0, 1, 2, 3, 4});
    for (const std::size_t chunk_bytes : {1, 2, 5, 8192, 262143, 262144, 262145, 1 << 20}) {
        SCOPED_TRACE("data chunks of " + std::to_string(chunk_bytes) + " bytes");
        const File file(test::PngFile(noise, true, data, chunk_bytes));
        ASSERT_TRUE(file.TakenDirectly());
        const Outcome direct = file.Read(engine::PngReader::kFastest);
        ASSERT_TRUE(direct.picture) << direct.message;
        EXPECT_EQ(test::Difference(*direct.picture, noise), 0);
    }
}

// A large picture's rows are unfiltered and converted on a thread of their own as the data
// inflates: the same pixels, handed on row by row, for RGB and RGBA and every filter; and the
// same again when they arrive through a window of rows for a reader that takes them in order.
TEST(PngReader, LargePicturesTheSameWithTheirRowsConvertedBehindTheInflater)
{
    const test::Rgba source = noise(1700, 1700); // more than 8 MiB of data even as RGB
    for (const bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "RGBA" : "RGB");
        const File file(test::PngFile(source, alpha, test::FilteredPngData(source, alpha, {0, 1, 2, 3, 4, 4, 3, 1}), 1 << 20));
        engine::DirectPng direct;
        {
            engine::PictureArrival arrival([&](engine::RowSink& to) {
                direct = engine::ReadPngDirect(file.Fd(), file.Path(), to);
                return direct.picture;
            }, engine::PictureArrival::Rows::kKeptEvery);
            EXPECT_EQ(arrival.WaitForRows(1700), 1700);
        }
        ASSERT_TRUE(direct.whole);
        ASSERT_TRUE(direct.picture);
        test::Rgba expected = source;
        if (!alpha)
            for (std::size_t i = 3; i < expected.pixels.size(); i += 4)
                expected.pixels[i] = 255;
        EXPECT_EQ(test::Difference(*direct.picture, expected), 0);
        const Outcome taken = file.ReadTakingRowsInOrder();
        ASSERT_TRUE(taken.picture) << taken.message;
        EXPECT_EQ(test::Difference(*taken.picture, expected), 0);
    }
}

// --- Files as they come: well-formed, damaged and unusual ----------------------------------------

const test::Rgba kSource = test::Gradient(41, 17, true);
const Bytes kData = test::FilteredPngData(kSource, true, {0, 1, 2, 3, 4});

std::size_t find(const Bytes& file, const char* type, std::size_t from = 8)
{
    for (std::size_t at = from; at + 8 <= file.size();) {
        if (std::memcmp(&file[at + 4], type, 4) == 0)
            return at;
        at += 12 + (std::size_t{file[at]} << 24 | std::size_t{file[at + 1]} << 16 | std::size_t{file[at + 2]} << 8 | file[at + 3]);
    }
    ADD_FAILURE() << "no " << type << " chunk";
    return file.size();
}

Bytes inserted_before(Bytes file, const char* type, const Bytes& chunk)
{
    file.insert(file.begin() + static_cast<long>(find(file, type)), chunk.begin(), chunk.end());
    return file;
}

// The signature, the header and the end chunk of a file.
Bytes bare(const Bytes& file)
{
    Bytes start(file.begin(), file.begin() + 8 + 25), end = test::PngChunk("IEND", {});
    start.insert(start.end(), end.begin(), end.end());
    return start;
}

// The file's header with the stream in data chunks of at most `chunk_bytes`.
Bytes with_stream(const Bytes& file, const Bytes& stream, std::size_t chunk_bytes = SIZE_MAX)
{
    Bytes chunks;
    std::size_t at = 0;
    do {
        const std::size_t bytes = std::min(chunk_bytes, stream.size() - at);
        const Bytes chunk = test::PngChunk("IDAT", Bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + bytes)));
        chunks.insert(chunks.end(), chunk.begin(), chunk.end());
        at += bytes;
    } while (at < stream.size());
    return inserted_before(bare(file), "IEND", chunks);
}

Bytes compressed(const Bytes& data, int window_bits = 15, int level = 6)
{
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    Bytes stream(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = stream.data();
    z.avail_out = static_cast<uInt>(stream.size());
    deflate(&z, Z_FINISH);
    stream.resize(z.total_out);
    deflateEnd(&z);
    return stream;
}

Bytes damaged_byte(Bytes file, std::size_t at)
{
    file[at] ^= 0x55;
    return file;
}

TEST(PngReader, OpensAndRefusesExactlyWhatLibpngDoes)
{
    const Bytes whole = test::PngFile(kSource, true, kData, 256);
    const Bytes text = test::PngChunk("tEXt", {'T', 'i', 't', 'l', 'e', 0, 'x'});
    Bytes with_profile_data{'p', 0, 0};
    {
        const std::string profile = test::MinimalIccProfile();
        const Bytes packed = compressed(Bytes(profile.begin(), profile.end()));
        with_profile_data.insert(with_profile_data.end(), packed.begin(), packed.end());
    }
    Bytes row_too_many = kData, row_too_few = kData, bad_filter = kData;
    row_too_many.insert(row_too_many.end(), kData.end() - static_cast<long>(1 + 4 * 41), kData.end());
    row_too_few.resize(kData.size() - (1 + 4 * 41));
    bad_filter[3 * (1 + 4 * 41)] = 5;
    Bytes text_between_data = whole;
    {
        const std::size_t second_data = find(whole, "IDAT") + 12 + 256;
        text_between_data.insert(text_between_data.begin() + static_cast<long>(second_data), text.begin(), text.end());
    }
    Bytes stream = compressed(kData), stream_and_more = stream, bad_checksum = stream;
    // Stored without compression, one byte of the rows changed: it inflates, but not to the data
    // its checksum was taken of.
    Bytes changed_data = compressed(kData, 15, 0);
    changed_data[changed_data.size() / 2] ^= 0x10;
    stream_and_more.insert(stream_and_more.end(), {1, 2, 3});
    bad_checksum.back() ^= 1;
    const Bytes empty_data = test::PngChunk("IDAT", {});

    struct Case {
        const char* name;
        Bytes file;
        bool opens;
        bool taken_directly;
    };
    const Case cases[] = {
        {"whole, in many data chunks", whole, true, true},
        {"whole, in one data chunk", test::PngFile(kSource, true, kData, 1 << 20), true, true},
        {"an empty data chunk first", inserted_before(whole, "IDAT", empty_data), true, true},
        {"an empty data chunk between others", [&] {
             Bytes b = whole;
             b.insert(b.begin() + static_cast<long>(find(whole, "IDAT") + 12 + 256), empty_data.begin(), empty_data.end());
             return b;
         }(), true, true},
        {"text before and after the data", inserted_before(inserted_before(whole, "IDAT", text), "IEND", text), true, true},
        {"a colour profile", inserted_before(whole, "IDAT", test::PngChunk("iCCP", with_profile_data)), true, true},
        {"an ancillary chunk nobody knows", inserted_before(whole, "IDAT", test::PngChunk("vpAg", {1, 2, 3})), true, true},
        {"bytes after the end", [&] { Bytes b = whole; b.insert(b.end(), 100, 7); return b; }(), true, true},
        {"bad checksum in the header", damaged_byte(whole, 8 + 8 + 13), false, false},
        {"bad checksum in a data chunk", damaged_byte(whole, find(whole, "IDAT") + 8 + 256), false, false},
        {"bad checksum in a text chunk", damaged_byte(inserted_before(whole, "IDAT", text), 8 + 25 + 8 + 7), true, true},
        {"bad checksum in text after the data", [&] {
             Bytes b = inserted_before(whole, "IEND", text);
             return damaged_byte(b, b.size() - 12 - 1);
         }(), true, true},
        {"bad checksum in the end chunk", damaged_byte(whole, whole.size() - 1), false, false},
        {"cut short", Bytes(whole.begin(), whole.end() - 100), false, false},
        {"no end chunk", Bytes(whole.begin(), whole.end() - 12), false, false},
        {"a row too few", with_stream(whole, compressed(row_too_few)), false, false},
        {"a row too many", with_stream(whole, compressed(row_too_many)), true, false},
        {"bytes after the compressed data", with_stream(whole, stream_and_more), true, false},
        {"a wrong checksum of the compressed data", with_stream(whole, bad_checksum), false, false},
        {"data that fails its checksum", with_stream(whole, changed_data), false, false},
        {"data that fails its checksum, the checksum in a chunk of its own", with_stream(whole, changed_data, changed_data.size() - 4), false, false},
        {"bad checksum in a colour profile, which changes the colours", damaged_byte(inserted_before(whole, "IDAT", test::PngChunk("iCCP", with_profile_data)), 8 + 25 + 8 + 40), false, false},
        {"filter type 5", with_stream(whole, compressed(bad_filter)), false, false},
        {"a small window", with_stream(whole, compressed(kData, 9)), true, false},
        {"a critical chunk nobody knows", inserted_before(whole, "IDAT", test::PngChunk("CrIT", {1})), false, false},
        {"a critical chunk nobody knows, after the data", inserted_before(whole, "IEND", test::PngChunk("CrIT", {1})), false, false},
        {"a chunk name that is no name", inserted_before(whole, "IDAT", test::PngChunk("a1b2", {1})), false, false},
        {"a second header", inserted_before(whole, "IDAT", Bytes(whole.begin() + 8, whole.begin() + 33)), false, false},
        {"transparency", inserted_before(whole, "IDAT", test::PngChunk("tRNS", {0, 1, 0, 2, 0, 3})), true, false},
        {"text between data chunks", text_between_data, false, false},
        {"no data", bare(whole), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const File file(c.file);
        expect_same_outcome(file);
        const Outcome outcome = file.Read(engine::PngReader::kFastest);
        EXPECT_EQ(outcome.picture != nullptr, c.opens) << outcome.message;
        if (!c.opens) {
            EXPECT_EQ(outcome.message, "Could not open “picture.png”. The picture is damaged or cut short.");
        }
        EXPECT_EQ(file.TakenDirectly(), c.taken_directly);
    }
}

// A PNG file of a header, the chunks before the data, the data compressed in one chunk, and the end.
Bytes png_of(std::uint32_t width, std::uint32_t height, int depth, int colour_type, const Bytes& data,
             const std::vector<Bytes>& before_data = {})
{
    Bytes header(13);
    for (int b = 0; b < 4; ++b) {
        header[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(width >> (24 - 8 * b));
        header[static_cast<std::size_t>(4 + b)] = static_cast<std::uint8_t>(height >> (24 - 8 * b));
    }
    header[8] = static_cast<std::uint8_t>(depth);
    header[9] = static_cast<std::uint8_t>(colour_type);
    Bytes file{137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
    auto add = [&](const Bytes& chunk) { file.insert(file.end(), chunk.begin(), chunk.end()); };
    add(test::PngChunk("IHDR", header));
    for (const Bytes& chunk : before_data)
        add(chunk);
    add(test::PngChunk("IDAT", compressed(data, 15, 1)));
    add(test::PngChunk("IEND", {}));
    return file;
}

// Sixteen-bit grey, grey and alpha, RGB and RGBA pictures are the own reader's too, every sample
// value among them, every filter: scaled to eight bits and premultiplied exactly as libpng's
// path does. The largest arrives through a window of rows, converted behind the inflater. With
// any transparency chunk, libpng decides.
TEST(PngReader, SixteenBitPicturesAsLibpngScalesThem)
{
    struct Case {
        int colour_type;
        std::uint32_t width, height;
        std::vector<Bytes> before_data;
        bool taken_directly;
    };
    const Case cases[] = {
        {0, 257, 256, {}, true},
        {4, 259, 130, {}, true},
        {2, 131, 171, {}, true},
        {6, 1100, 1000, {}, true},
        {0, 257, 256, {test::PngChunk("tRNS", {1, 2})}, false},
        {2, 131, 171, {test::PngChunk("tRNS", {1, 2, 3, 4, 5, 6})}, false},
    };
    for (const auto& c : cases) {
        const std::size_t channels = c.colour_type == 0 ? 1 : c.colour_type == 4 ? 2 : c.colour_type == 2 ? 3 : 4;
        SCOPED_TRACE(std::to_string(channels) + " samples a pixel, " + std::to_string(c.width) + " × " +
                     std::to_string(c.height) + (c.before_data.empty() ? "" : ", with transparency"));
        // Each value once in every 65536 samples, spread like noise (40503 is odd).
        std::vector<Bytes> rows(c.height, Bytes(2 * channels * c.width));
        std::uint32_t k = 0;
        for (Bytes& row : rows)
            for (std::size_t i = 0; i < row.size(); i += 2, ++k) {
                const std::uint32_t value = k * 40503u & 0xFFFF;
                row[i] = static_cast<std::uint8_t>(value >> 8);
                row[i + 1] = static_cast<std::uint8_t>(value);
            }
        const File file(png_of(c.width, c.height, 16, c.colour_type, test::FilteredPngRows(rows, 2 * channels, {0, 1, 2, 3, 4}),
                               c.before_data));
        EXPECT_EQ(file.TakenDirectly(), c.taken_directly);
        expect_same_outcome(file);
        const Outcome taken = file.ReadTakingRowsInOrder(), libpng = file.Read(engine::PngReader::kLibpngOnly);
        ASSERT_TRUE(taken.picture) << taken.message;
        EXPECT_TRUE(same_pixels(*taken.picture, *libpng.picture));
    }
}

// The data of an interlaced picture: its rows of bytes taken apart into the seven passes, and
// each pass's rows filtered.
Bytes interlaced_data(const std::vector<Bytes>& rows, std::size_t pixel_bytes, const std::vector<int>& filters)
{
    struct Grid {
        std::size_t x0, y0, dx, dy;
    };
    static constexpr Grid kGrids[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    const std::size_t width = rows.front().size() / pixel_bytes;
    Bytes data;
    for (const Grid& grid : kGrids) {
        std::vector<Bytes> pass;
        for (std::size_t y = grid.y0; y < rows.size(); y += grid.dy) {
            Bytes row;
            for (std::size_t x = grid.x0; x < width; x += grid.dx)
                row.insert(row.end(), rows[y].begin() + static_cast<long>(x * pixel_bytes),
                           rows[y].begin() + static_cast<long>((x + 1) * pixel_bytes));
            if (!row.empty())
                pass.push_back(row);
        }
        if (!pass.empty()) {
            const Bytes filtered = test::FilteredPngRows(pass, pixel_bytes, filters);
            data.insert(data.end(), filtered.begin(), filtered.end());
        }
    }
    return data;
}

// Interlaced pictures of every kind the own reader takes, at sizes where passes are empty or
// short, are its own too, with libpng's pixels: read whole, each pass's pixels put straight into
// their rows (the largest through a window of data), and arriving through a window of rows, the
// data held and the passes unfiltered behind the inflater. An index beyond the palette in the
// last pass is found once rows were handed on, and libpng decides.
TEST(PngReader, InterlacedPicturesAsLibpngReadsThem)
{
    Bytes colours;
    for (int i = 0; i < 16; ++i)
        colours.insert(colours.end(), {static_cast<std::uint8_t>(i * 16), static_cast<std::uint8_t>(255 - i * 9), static_cast<std::uint8_t>(i * i)});
    const Bytes palette = test::PngChunk("PLTE", colours), alphas = test::PngChunk("tRNS", {0, 128, 255, 7});
    struct Case {
        int colour_type, depth;
        std::uint32_t width, height;
        std::vector<Bytes> before_data;
        int largest_index; // of a palette's; beyond it at the last pixel
        bool taken_directly;
    };
    const Case cases[] = {
        {2, 8, 1, 1, {}, 0, true},          {2, 8, 1, 9, {}, 0, true},       {2, 8, 9, 1, {}, 0, true},
        {6, 8, 3, 5, {}, 0, true},          {0, 8, 8, 8, {}, 0, true},       {4, 8, 37, 23, {}, 0, true},
        {3, 8, 37, 23, {palette}, 15, true}, {3, 8, 13, 6, {palette, alphas}, 15, true},
        {0, 16, 10, 7, {}, 0, true},        {6, 16, 37, 23, {}, 0, true},    {2, 8, 1200, 1100, {}, 0, true},
        {6, 16, 700, 900, {}, 0, true},     {3, 8, 37, 23, {palette}, 16, false},
    };
    for (const auto& c : cases) {
        const std::size_t channels = c.colour_type == 0 || c.colour_type == 3 ? 1 : c.colour_type == 4 ? 2 : c.colour_type == 2 ? 3 : 4;
        const std::size_t pixel_bytes = channels * static_cast<std::size_t>(c.depth / 8);
        SCOPED_TRACE("colour type " + std::to_string(c.colour_type) + ", " + std::to_string(c.depth) + " bits, " +
                     std::to_string(c.width) + " × " + std::to_string(c.height));
        std::vector<Bytes> rows(c.height, Bytes(pixel_bytes * c.width));
        std::uint32_t state = c.width * 7919 + c.height;
        for (Bytes& row : rows)
            for (auto& byte : row) {
                state = state * 1664525u + 1013904223u;
                byte = static_cast<std::uint8_t>(c.colour_type == 3 ? (state >> 24) % 16 : state >> 24);
            }
        if (c.colour_type == 3)
            rows.back().back() = static_cast<std::uint8_t>(c.largest_index);
        Bytes file = png_of(c.width, c.height, c.depth, c.colour_type, interlaced_data(rows, pixel_bytes, {0, 1, 2, 3, 4}),
                            c.before_data);
        file[8 + 8 + 12] = 1; // interlaced
        const std::size_t header_crc = 8 + 8 + 13;
        const auto crc = static_cast<std::uint32_t>(crc32(0, &file[12], 17));
        for (int b = 0; b < 4; ++b)
            file[header_crc + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(crc >> (24 - 8 * b));
        const File png(file);
        EXPECT_EQ(png.TakenDirectly(), c.taken_directly);
        expect_same_outcome(png);
        const Outcome taken = png.ReadTakingRowsInOrder(), libpng = png.Read(engine::PngReader::kLibpngOnly);
        ASSERT_TRUE(taken.picture) << taken.message;
        ASSERT_TRUE(libpng.picture) << libpng.message;
        EXPECT_TRUE(same_pixels(*taken.picture, *libpng.picture));
    }
}

// Pictures of palette indices (with their alphas), grey and grey and alpha are the own reader's
// too; what it does not take (a missing palette, indices beyond it, transparency it does not
// know for sure how libpng takes, a palette in a grey picture) libpng decides, with the same
// outcome either way.
TEST(PngReader, PalettesAndGreyAsLibpngReadsThem)
{
    constexpr std::uint32_t kWidth = 37, kHeight = 23;
    // Eight-bit pictures of one or two bytes a pixel, `largest` the largest sample: rows of
    // indices unfiltered (so that they are the indices), grey ones each by another filter.
    auto picture = [&](int colour_type, std::uint8_t largest, const std::vector<Bytes>& before_data) {
        const std::size_t samples = colour_type == 4 ? 2 : 1;
        Bytes data;
        for (std::uint32_t y = 0; y < kHeight; ++y) {
            data.push_back(static_cast<std::uint8_t>(colour_type == 3 ? 0 : y % 5));
            for (std::size_t i = 0; i < kWidth * samples; ++i)
                data.push_back(static_cast<std::uint8_t>((i * 7 + y * 3) % (largest + 1u)));
        }
        return png_of(kWidth, kHeight, 8, colour_type, data, before_data);
    };
    Bytes colours;
    for (int i = 0; i < 16; ++i)
        colours.insert(colours.end(), {static_cast<std::uint8_t>(i * 16), static_cast<std::uint8_t>(255 - i * 9), static_cast<std::uint8_t>(i * i)});
    const Bytes palette = test::PngChunk("PLTE", colours);
    struct Case {
        const char* name;
        Bytes file;
        bool taken_directly;
    };
    const Case cases[] = {
        {"indices into their palette", picture(3, 15, {palette}), true},
        {"indices beyond the palette", picture(3, 40, {palette}), false},
        {"indices without a palette", picture(3, 15, {}), false},
        {"indices with transparency", picture(3, 15, {palette, test::PngChunk("tRNS", {0, 128, 255})}), true},
        {"transparency for more colours than the palette has", picture(3, 15, {palette, test::PngChunk("tRNS", Bytes(17, 9))}), false},
        {"transparency before the palette", picture(3, 15, {test::PngChunk("tRNS", {0, 128, 255}), palette}), false},
        {"transparency twice", picture(3, 15, {palette, test::PngChunk("tRNS", {0}), test::PngChunk("tRNS", {0})}), false},
        {"grey", picture(0, 255, {}), true},
        {"grey and alpha", picture(4, 255, {}), true},
        {"grey with a palette", picture(0, 255, {palette}), false},
        {"grey with a transparent value", picture(0, 255, {test::PngChunk("tRNS", {0, 7})}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const File file(c.file);
        expect_same_outcome(file);
        EXPECT_EQ(file.TakenDirectly(), c.taken_directly);
    }
}

// The data size of the chunk just before the end chunk.
std::size_t data_size_of_last_chunk(const Bytes& file)
{
    std::size_t at = 8, last = 0;
    while (at + 12 <= file.size() && std::memcmp(&file[at + 4], "IEND", 4) != 0) {
        last = std::size_t{file[at]} << 24 | std::size_t{file[at + 1]} << 16 | std::size_t{file[at + 2]} << 8 | file[at + 3];
        at += 12 + last;
    }
    return last;
}

// Rows go on to a conversion as they are inflated; what the reader finds only after that (damage
// late in the data, a stream that runs on, chunks after the data) libpng decides from the whole
// file: the outcome is libpng's, the rows handed on are its rows, and it gives the rest. The
// larger picture's rows are unfiltered on a thread of their own, behind the inflater, and, for a
// reader that takes rows in order, arrive through a window of rows.
class LibpngDecides : public testing::TestWithParam<std::pair<int, int>> {};

TEST_P(LibpngDecides, WhatIsFoundAfterRowsWereHandedOn)
{
    const auto [width, height] = GetParam();
    const test::Rgba source = noise(width, height);
    const Bytes data = test::FilteredPngData(source, true, {0, 1, 2, 3, 4});
    const Bytes whole = test::PngFile(source, true, data, 65536);
    const Bytes text = test::PngChunk("tEXt", {'T', 'i', 't', 'l', 'e', 0, 'x'});
    const std::size_t last_data = find(whole, "IEND") - (12 + data_size_of_last_chunk(whole));
    Bytes bad_last_filter = data, row_too_many = data;
    const std::size_t row_bytes = 1 + 4 * std::size_t(width);
    bad_last_filter[(height - 1) * row_bytes] = 7;
    row_too_many.insert(row_too_many.end(), data.end() - static_cast<long>(row_bytes), data.end());
    Bytes text_between = whole;
    text_between.insert(text_between.begin() + static_cast<long>(last_data), text.begin(), text.end());

    struct Case {
        const char* name;
        Bytes file;
        bool opens;
    };
    const Case cases[] = {
        {"a bad checksum in the last data chunk", damaged_byte(whole, last_data + 8 + 10), false},
        {"filter type 7 in the last row", test::PngFile(source, true, bad_last_filter, 65536), false},
        {"text between data chunks", text_between, false},
        {"no end chunk", Bytes(whole.begin(), whole.end() - 12), false},
        {"a row too many", test::PngFile(source, true, row_too_many, 65536), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const File file(c.file);
        engine::DirectPng direct;
        {
            engine::PictureArrival probe([&](engine::RowSink& to) {
                direct = engine::ReadPngDirect(file.Fd(), file.Path(), to);
                return direct.picture;
            }, engine::PictureArrival::Rows::kKeptEvery);
            // (Let go before its end, the arrival would cancel the decode.)
            EXPECT_NO_THROW(probe.WaitForEnd());
        }
        Outcome arriving;
        {
            engine::PictureArrival arrival([&](engine::RowSink& to) { return engine::DecodePng(file.Fd(), file.Path(), to); },
                                       engine::PictureArrival::Rows::kKeptEvery);
            try {
                arrival.WaitForEnd();
                arriving.picture = arrival.Picture();
            } catch (const engine::Error& error) {
                arriving.message = std::string(error.what()) + " " + error.Detail();
            }
        }
        // The case reaches the reader's second half: rows handed on, then left to libpng.
        EXPECT_GT(direct.rows_final, 0);
        EXPECT_FALSE(direct.whole);
        const Outcome libpng = file.Read(engine::PngReader::kLibpngOnly);
        EXPECT_EQ(arriving.message, libpng.message);
        ASSERT_EQ(arriving.picture != nullptr, c.opens) << arriving.message;
        if (c.opens) {
            EXPECT_TRUE(same_pixels(*arriving.picture, *libpng.picture));
            EXPECT_EQ(test::Difference(*arriving.picture, source), 0);
        }
        const Outcome taken = file.ReadTakingRowsInOrder();
        EXPECT_EQ(taken.message, libpng.message);
        ASSERT_EQ(taken.picture != nullptr, c.opens) << taken.message;
        if (c.opens) {
            EXPECT_TRUE(same_pixels(*taken.picture, *libpng.picture));
        }
    }
}

// A stream this reader leaves to libpng from its start (a smaller window than it takes), for a
// reader taking rows in order: the picture was handed over before, and its window of rows is
// filled from libpng's picture, row by row as the reader takes them.
TEST(PngReader, LeftToLibpngThroughAWindowOfRows)
{
    const test::Rgba source = noise(1600, 1400);
    const Bytes data = test::FilteredPngData(source, true, {0, 1, 2, 3, 4});
    const File file(with_stream(test::PngFile(source, true, data, 1 << 20), compressed(data, 13), 65536));
    const Outcome taken = file.ReadTakingRowsInOrder();
    ASSERT_TRUE(taken.picture) << taken.message;
    EXPECT_EQ(test::Difference(*taken.picture, source), 0);
}

INSTANTIATE_TEST_SUITE_P(PngReader, LibpngDecides, testing::Values(std::pair{400, 300}, std::pair{1600, 1400}),
                         [](const auto& size) { return std::to_string(size.param.first) + "x" + std::to_string(size.param.second); });

} // namespace
