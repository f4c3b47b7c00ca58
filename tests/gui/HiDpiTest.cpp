// SPDX-License-Identifier: GPL-3.0-or-later
// The window on a screen of twice the density (KORVANTILE_TEST_SCALE=2; the gui-hidpi test runs these): the
// same layout in points, and every picture drawn with the screen's own pixels.

#include "framework/ResourceManager.h"
#include "tests/support/Fixtures.h"
#include "tests/support/WindowFixture.h"

#include <filesystem>

namespace {

class HiDpi : public test::WindowFixture {
protected:
    void SetUp() override
    {
        if (fw::ResourceManager::DisplayScale() < 2)
            GTEST_SKIP() << "needs a screen of scale 2: run with KORVANTILE_TEST_SCALE=2";
        WindowFixture::SetUp();
    }
};

TEST_F(HiDpi, WindowKeepsItsSizeAndLayoutInPoints)
{
    GtkWidget* content = GTK_WIDGET(window->Content());
    EXPECT_EQ(gtk_widget_get_scale_factor(content), 2);
    EXPECT_EQ(gtk_widget_get_allocated_width(content), 1000);
    EXPECT_EQ(gtk_widget_get_allocated_height(content), 600);
    GtkAllocation button{};
    gtk_widget_get_allocation(window->PushButton4()->Widget(), &button);
    EXPECT_EQ(button.x, 831);
    EXPECT_EQ(button.y, 264);
    EXPECT_EQ(button.width, 130);
    EXPECT_EQ(button.height, 34);
}

// The logo is the double-resolution artwork, pixel for pixel, not the ordinary one enlarged.
TEST_F(HiDpi, LogoIsDrawnFromItsDoubleResolutionArtwork)
{
    const auto logo = window->Canvas1()->Backdrop();
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->Width(), 280);
    EXPECT_EQ(logo->PixelScale(), 2);
    const auto surface = test::Render(*window);
    int opaque = 0, different = 0;
    for (int y = 0; y < 280; ++y)
        for (int x = 0; x < 280; ++x) {
            const std::uint32_t artwork = logo->Row(y)[x];
            if (artwork >> 24 != 0xFF)
                continue;
            ++opaque;
            const std::uint32_t drawn = test::PixelAt(surface.get(), 2 * 833 + x, 2 * 20 + y);
            for (int shift = 0; shift < 24; shift += 8)
                if (std::abs(int(drawn >> shift & 0xFF) - int(artwork >> shift & 0xFF)) > 2) {
                    ++different;
                    break;
                }
        }
    EXPECT_GT(opaque, 20000);
    EXPECT_EQ(different, 0);
}

// A picture of one-pixel stripes, twice the window's size in points, fits the window at half
// size, that is one picture pixel to one screen pixel: the stripes stay sharp.
TEST_F(HiDpi, PreviewUsesTheScreensPixels)
{
    test::TempFolder folder;
    test::Rgba stripes{2000, 1200, std::vector<std::uint8_t>(2000 * 1200 * 4)};
    for (int y = 0; y < 1200; ++y)
        for (int x = 0; x < 2000; ++x) {
            std::uint8_t* p = &stripes.pixels[(std::size_t(y) * 2000 + x) * 4];
            p[0] = p[1] = p[2] = x % 2 ? 255 : 0;
            p[3] = 255;
        }
    test::WritePng(folder / "stripes.png", stripes);
    dialogs->ExpectOpen(folder / "stripes.png");
    window->PushButton3()->Press();
    test::Pump();
    const auto surface = test::Render(*window);
    for (int x = 200; x < 210; ++x) {
        const std::uint32_t drawn = test::PixelAt(surface.get(), x, 300) & 0xFFFFFF;
        EXPECT_EQ(drawn, x % 2 ? 0xFFFFFFu : 0u) << "screen pixel " << x;
    }
}

} // namespace
