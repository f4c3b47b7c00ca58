// SPDX-License-Identifier: GPL-3.0-or-later
// Opening pictures through the three open buttons and painting the current picture: the scale
// computed for the worked examples, and where the picture lands in the rendered window.

#include "tests/support/Fixtures.h"
#include "tests/support/WindowFixture.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <cstdio>
#include <unistd.h>

namespace {

using test::WindowFixture;

// A graphics context that records what is drawn instead of drawing it.
class RecordingGraphics final : public fw::Graphics {
public:
    RecordingGraphics(double width, double height) : fw::Graphics(nullptr, width, height) {}
    void DrawPicture(const engine::Picture& picture, double dx, double dy, double dw, double dh, double sx, double sy,
                     double sw, double sh) override
    {
        calls.push_back({&picture, {dx, dy, dw, dh, sx, sy, sw, sh}});
    }
    struct Call {
        const engine::Picture* picture;
        std::array<double, 8> values;
    };
    std::vector<Call> calls;
};

TEST_F(WindowFixture, PaintScalesThePictureByOneFactorUnrounded)
{
    const struct {
        std::int64_t width, height;
        double dest_width, dest_height;
    } examples[] = {
        {4000, 3000, 800, 600},
        {100, 50, 1000, 500},
        {300, 1200, 150, 600},
        {2000, 400, 1000, 200},
        {500, 300, 1000, 600},
        {1000, 600, 1000, 600},
        {1920, 1080, 1000.0000000000001, 562.5},
        {3, 7, 257.1428571428571, 600},
    };
    for (const auto& e : examples) {
        SCOPED_TRACE(std::to_string(e.width) + " x " + std::to_string(e.height));
        window->P = std::make_shared<engine::Picture>(e.width, e.height);
        RecordingGraphics g(1000, 600);
        window->Event_Paint(g, {});
        ASSERT_EQ(g.calls.size(), 1u);
        EXPECT_EQ(g.calls[0].picture, window->P.get());
        const std::array<double, 8> expected{0, 0, e.dest_width, e.dest_height, 0, 0, double(e.width), double(e.height)};
        EXPECT_EQ(g.calls[0].values, expected);
    }
    // A context of zero width gives a destination of 0 x 0.
    RecordingGraphics empty(0, 600);
    window->Event_Paint(empty, {});
    ASSERT_EQ(empty.calls.size(), 1u);
    EXPECT_EQ(empty.calls[0].values[2], 0);
    EXPECT_EQ(empty.calls[0].values[3], 0);
    // No picture, nothing drawn.
    window->P.reset();
    RecordingGraphics none(1000, 600);
    window->Event_Paint(none, {});
    EXPECT_TRUE(none.calls.empty());
}

// Whether a rendered pixel shows the opened picture (pure red) rather than the background.
bool is_picture(cairo_surface_t* surface, int x, int y)
{
    // Pixels read as 0xAARRGGBB and must match opaque red exactly. A pixel blended at the
    // picture's edge counts as background, so the callers probe two pixels away from the edges.
    return test::PixelAt(surface, x, y) == 0xFFFF0000u;
}

TEST_F(WindowFixture, OpenedPictureIsDrawnFromTheTopLeftScaledToFit)
{
    test::TempFolder folder;
    const struct {
        int width, height;
        int drawn_width, drawn_height;
    } cases[] = {{500, 300, 1000, 600}, {300, 1200, 150, 600}, {2000, 400, 1000, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        // The pixel buffer starts empty and the loop appends four bytes per pixel, 600,000 for the
        // 500 x 300 case.
        test::Rgba red{c.width, c.height, {}};
        for (int i = 0; i < c.width * c.height; ++i)
            red.pixels.insert(red.pixels.end(), {255, 0, 0, 255});
        test::WritePng(folder / "red.png", red);
        // The answer has to be queued before the press, because the press is what shows the
        // dialog. The same path is rewritten on each pass, so each open has to read the file
        // afresh.
        dialogs->ExpectOpen(folder / "red.png");
        window->PushButton3()->Press();
        auto surface = test::Render(*window);
        EXPECT_TRUE(is_picture(surface.get(), 1, 1));
        EXPECT_TRUE(is_picture(surface.get(), c.drawn_width - 2, c.drawn_height - 2));
        // Holds for the 300 x 1200 case alone, which is drawn 150 wide and probed at (152, 300).
        // The other two fill the 1000 pixel width and leave no background to their right.
        if (c.drawn_width < 800) { // left of the controls
            EXPECT_FALSE(is_picture(surface.get(), c.drawn_width + 2, c.drawn_height / 2));
        }
        // Holds for the 2000 x 400 case alone, drawn 200 high and probed below its edge at (500,
        // 202).
        if (c.drawn_height < 600) {
            EXPECT_FALSE(is_picture(surface.get(), c.drawn_width / 2, c.drawn_height + 2));
        }
    }
}

// A PNG whose EXIF says to turn it a quarter is shown turned, in the canvas and the image well,
// as its JPEG is seen: 500 × 300 stored, 300 × 500 seen, drawn 360 × 600.
TEST_F(WindowFixture, PictureIsShownTurnedAsItsExifSays)
{
    test::TempFolder folder;
    test::Rgba red{500, 300, {}};
    for (int i = 0; i < 500 * 300; ++i)
        red.pixels.insert(red.pixels.end(), {255, 0, 0, 255});
    test::WritePng(folder / "turned.png", red);
    test::AddPngExifOrientation(folder / "turned.png", 6);
    dialogs->ExpectOpen(folder / "turned.png");
    window->PushButton3()->Press();
    auto surface = test::Render(*window);
    EXPECT_TRUE(is_picture(surface.get(), 358, 598));
    EXPECT_FALSE(is_picture(surface.get(), 362, 300));
    ASSERT_TRUE(window->ImageWell1()->Image());
    EXPECT_EQ(window->ImageWell1()->Image()->Width(), 300);
    EXPECT_EQ(window->ImageWell1()->Image()->Height(), 500);
}

TEST_F(WindowFixture, EachOpenButtonOffersItsOwnFilterAndCancelChangesNothing)
{
    test::TempFolder folder;
    test::WritePng(folder / "a.png", test::Gradient(40, 30));
    dialogs->ExpectOpen(folder / "a.png");
    window->PushButton3()->Press();
    const engine::PicturePtr opened = window->P;
    ASSERT_TRUE(opened);

    const struct {
        std::shared_ptr<fw::PushButton> button;
        const char* filter;
        const char* extension;
    } rows[] = {{window->PushButton1(), "image/bmp", "bmp"},
                {window->PushButton3(), "image/png", "png"},
                {window->PushButton4(), "image/tiff", "tiff"}};
    for (const auto& row : rows) {
        dialogs->ExpectOpen(""); // cancelled
        row.button->Press();
        const auto& shown = dialogs->History().back();
        EXPECT_EQ(shown.filter_name, row.filter);
        EXPECT_EQ(shown.extensions, std::vector<std::string>{row.extension});
        EXPECT_EQ(window->P, opened) << "cancelling must keep the picture";
    }
}

TEST_F(WindowFixture, OpeningReplacesThePictureAndGivesTheImageWellItsOwnCopy)
{
    test::TempFolder folder;
    test::WriteBmp(folder / "first.bmp", test::Gradient(30, 20), {.bits = 24});
    // PNG content behind a .bmp name, chosen through "Open .BMP", opens as the PNG it is.
    const test::Rgba png = test::WritePngVariant(folder / "second.bmp", test::Gradient(64, 48, true), {.color_type = PNG_COLOR_TYPE_RGB_ALPHA, .bit_depth = 8});

    dialogs->ExpectOpen(folder / "first.bmp");
    window->PushButton1()->Press();
    std::weak_ptr<engine::Picture> first = window->P;
    ASSERT_EQ(window->P->Width(), 30);

    dialogs->ExpectOpen(folder / "second.bmp");
    window->PushButton1()->Press();
    EXPECT_TRUE(first.expired()) << "the first picture must be released";
    ASSERT_TRUE(window->P);
    EXPECT_LE(test::Difference(*window->P, png), 1);
    const auto well = window->ImageWell1()->Image();
    ASSERT_TRUE(well);
    EXPECT_NE(well, window->P) << "the image well decodes a picture of its own";
    EXPECT_EQ(test::Difference(*well, test::ToRgba(*window->P)), 0);
}

double resident_mib();

// A file that is no picture, and one that JPEG could not hold (48 KB for 400 000 000 × 1 pixels,
// which the window would need gigabytes to show): each refused with the reason, from its header
// (nothing more is held), and the picture shown before stays.
TEST_F(WindowFixture, FailedOpenKeepsThePictureAndSaysWhy)
{
    test::TempFolder folder;
    test::WritePng(folder / "good.png", test::Gradient(40, 30));
    test::WriteFile(folder / "broken.png", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
    test::WriteFile(folder / "line.png", test::BlackPng(400'000'000, 1));
    dialogs->ExpectOpen(folder / "good.png");
    window->PushButton3()->Press();
    const engine::PicturePtr good = window->P;
    const engine::PicturePtr good_well = window->ImageWell1()->Image();

    struct Case {
        const char* file;
        const char* headline;
        const char* detail;
    };
    for (const Case& refused : {Case{"broken.png", "Could not open “broken.png”.", "It is not a BMP, PNG or TIFF picture."},
                                Case{"line.png", "Could not open “line.png”.",
                                     "The picture is 400000000 × 1 pixels; JPEG cannot hold a picture wider or taller than "
                                     "65500 pixels."}}) {
        const double before = resident_mib();
        dialogs->ExpectOpen(folder / refused.file);
        dialogs->ExpectMessage();
        window->PushButton3()->Press();

        const auto& message = dialogs->History().back();
        EXPECT_EQ(message.headline, refused.headline);
        EXPECT_EQ(message.detail, refused.detail);
        EXPECT_EQ(window->P, good);
        EXPECT_EQ(window->ImageWell1()->Image(), good_well);
        EXPECT_LT(resident_mib() - before, 50) << refused.file;
    }
}

// Reads the second field of statm, the resident set in pages, and converts it to MiB: 25600 pages
// of 4096 bytes give 100. Gives 0 if the file cannot be opened or parsed.
double resident_mib()
{
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// The window holds two decoded copies of the open picture (its own and the image well's) and
// nothing else; opening one picture after another does not make it grow.
TEST_F(WindowFixture, OpenPictureCostsTwoCopiesAndTenOpensDoNotGrowMemory)
{
    test::TempFolder folder;
    constexpr int kWidth = 2400, kHeight = 1600;
    // Four bytes per pixel: 2400 x 1600 x 4 = 15,360,000 bytes, about 14.65 MiB. The 4.0 makes the
    // whole product a double.
    constexpr double kPictureMib = kWidth * kHeight * 4.0 / (1 << 20);
    test::WritePng(folder / "a.png", test::Gradient(kWidth, kHeight));
    test::WriteTiff(folder / "b.tiff", test::Gradient(kWidth, kHeight), {.photometric = PHOTOMETRIC_RGB, .bits = 8, .compression = COMPRESSION_LZW});
    // Measured after both files are written, so memory that writing them leaves resident is not
    // counted as held by the window.
    const double before = resident_mib();
    double after_first = 0;
    for (int i = 0; i < 10; ++i) {
        const bool png = i % 2 == 0;
        dialogs->ExpectOpen(folder / (png ? "a.png" : "b.tiff"));
        (png ? window->PushButton3() : window->PushButton4())->Press();
        test::Pump();
        ASSERT_TRUE(window->P);
        // By the end of the second pass both the PNG and the TIFF path have run once, so their
        // one-time costs are part of the baseline for the eight opens that follow.
        if (i == 1)
            after_first = resident_mib();
    }
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed memory in quarantine, so resident memory says nothing here;
    // in that build LeakSanitizer checks at exit that the opens leaked nothing.
    (void)before;
    (void)after_first;
    return;
#endif
    // Two copies are about 29.3 MiB, and the bounds come to about 22 and 38 MiB, so neither one
    // copy nor three would pass. The growth limit of about 7.3 MiB is half a picture, so a single
    // picture kept by the later opens would show.
    const double held = resident_mib() - before;
    EXPECT_GT(held, 1.5 * kPictureMib) << "two copies of " << kPictureMib << " MiB";
    EXPECT_LT(held, 2.6 * kPictureMib) << "two copies of " << kPictureMib << " MiB";
    EXPECT_LT(resident_mib() - after_first, 0.5 * kPictureMib) << "eight more opens must not grow memory";
}

TEST(DrawPicture, AveragesAReductionInsteadOfSamplingIt)
{
    // Fine black-and-white stripes reduced eight times must come out an even grey, not stripes.
    engine::Picture stripes(800, 80);
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 800; ++x)
            stripes.Row(y)[x] = x % 2 ? 0xFFFFFFFFu : 0xFF000000u;
    fw::SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 100, 10));
    fw::CairoPtr cr(cairo_create(surface.get()));
    fw::Graphics g(cr.get(), 100, 10);
    g.DrawPicture(stripes, 0, 0, 100, 10, 0, 0, 800, 80);
    cairo_surface_flush(surface.get());
    for (int x = 0; x < 100; x += 7) {
        const std::uint32_t pixel = test::PixelAt(surface.get(), x, 5);
        EXPECT_NEAR(static_cast<int>(pixel & 0xFF), 128, 1) << "at x " << x;
    }
}

// A shared picture too large to average within a paint shows sampled at once, and averaged once
// its averaged view, made on another thread, asks for the next paint.
TEST(DrawPicture, LargeSharedPictureIsSampledFirstThenAveraged)
{
    auto stripes = std::make_shared<engine::Picture>(6000, 6000);
    for (int y = 0; y < 6000; ++y)
        for (int x = 0; x < 6000; ++x)
            stripes->Row(y)[x] = x % 2 ? 0xFFFFFFFFu : 0xFF000000u;
    ASSERT_GT(6000.0 * 6000.0, fw::Graphics::kAveragedWithinPaint);
    fw::SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 600, 600));
    fw::CairoPtr cr(cairo_create(surface.get()));
    std::atomic<int> repaints{0};
    auto paint = [&] {
        fw::Graphics g(cr.get(), 600, 600);
        g.SetRepaint([&] { ++repaints; });
        g.DrawPicture(*stripes, 0, 0, 600, 600, 0, 0, 6000, 6000);
        cairo_surface_flush(surface.get());
        return test::PixelAt(surface.get(), 300, 300) & 0xFF;
    };
    const std::uint32_t first = paint();
    EXPECT_TRUE(first == 0 || first == 0xFF) << "the first paint is not one sampled pixel: " << first;
    for (int i = 0; i < 1000 && repaints == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(repaints, 1) << "the averaged view never asked for a paint";
    EXPECT_NEAR(static_cast<int>(paint()), 128, 1);
    EXPECT_EQ(repaints, 1) << "the averaged view was made again";
    // Without a way to ask for a paint, the paint averages it itself.
    fw::Graphics alone(cr.get(), 600, 600);
    cairo_set_source_rgb(cr.get(), 1, 0, 0);
    cairo_paint(cr.get());
    alone.DrawPicture(*stripes, 0, 0, 300, 300, 0, 0, 6000, 6000);
    cairo_surface_flush(surface.get());
    EXPECT_NEAR(static_cast<int>(test::PixelAt(surface.get(), 150, 150) & 0xFF), 128, 1);
}

TEST(DrawPicture, DrawsPanoramasWiderThanCairosSurfaceLimit)
{
    engine::Picture panorama(40000, 30);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40000; ++x)
            panorama.Row(y)[x] = x < 20000 ? 0xFF0000FFu : 0xFF00FF00u;
    fw::SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1000, 600));
    fw::CairoPtr cr(cairo_create(surface.get()));
    fw::Graphics g(cr.get(), 1000, 600);
    g.DrawPicture(panorama, 0, 0, 1000, 0.75, 0, 0, 40000, 30);
    g.DrawPicture(panorama, 0, 10, 1000, 20, 0, 0, 40000, 30);
    cairo_surface_flush(surface.get());
    EXPECT_EQ(test::PixelAt(surface.get(), 10, 20), 0xFF0000FFu);
    EXPECT_EQ(test::PixelAt(surface.get(), 990, 20), 0xFF00FF00u);
}

} // namespace
