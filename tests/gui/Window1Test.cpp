// SPDX-License-Identifier: GPL-3.0-or-later
// The main window as a person sees it: its size, its controls where the window says, their
// captions, the focus order, the quality group and the logo.

#include "tests/support/WindowFixture.h"
#include "window/ControlTable.h"

#include <string>
#include <vector>

namespace {

using test::WindowFixture;

TEST_F(WindowFixture, IsOneFixedWindowTitledKorvantile)
{
    GtkWindow* gtk_window = window->GtkHandle();
    EXPECT_EQ(window->Title(), "Korvantile");
    EXPECT_FALSE(gtk_window_get_resizable(gtk_window));
    EXPECT_TRUE(gtk_window_get_deletable(gtk_window));
    GtkAllocation content;
    // The content and the window are both measured, so nothing such as a menu bar may take room
    // from the 1000 x 600 area.
    gtk_widget_get_allocation(GTK_WIDGET(window->Content()), &content);
    EXPECT_EQ(content.width, 1000);
    EXPECT_EQ(content.height, 600);
    int width = 0, height = 0;
    gtk_window_get_size(gtk_window, &width, &height);
    EXPECT_EQ(width, 1000);
    EXPECT_EQ(height, 600);
    EXPECT_EQ(fw::Window::OpenWindows().size(), 1u);
    // Looking the window up by name and calling the global function must both give the fixture's
    // window.
    EXPECT_EQ(fw::Window::ImplicitInstance("Window1.Window1"), window);
    EXPECT_EQ(::Window1(), window) << "asking again must not make a second window";
    EXPECT_FALSE(window->P);
}

TEST_F(WindowFixture, ControlsStandWhereTheTableSaysWithTheirCaptions)
{
    // With equal counts, finding each row's control by name below also shows that the window has
    // no control the table lacks.
    ASSERT_EQ(window->Controls().size(), korvantile::kControls.size());
    for (const auto& row : korvantile::kControls) {
        SCOPED_TRACE(std::string(row.Name));
        auto control = window->_ControlByName(row.Name);
        ASSERT_TRUE(control);
        EXPECT_EQ(control->ClassName(), row.Class);
        // GTK gives hidden widgets no place in the layout, so their position is not compared;
        // their presence and class already have been.
        if (!control->Visible())
            continue;
        GtkAllocation at;
        gtk_widget_get_allocation(control->Widget(), &at);
        EXPECT_EQ(at.x, row.Left);
        EXPECT_EQ(at.y, row.Top);
        EXPECT_EQ(at.width, row.Width);
        EXPECT_EQ(at.height, row.Height);
    }
    EXPECT_EQ(window->PushButton1()->Caption(), "Open .BMP");
    EXPECT_EQ(window->PushButton2()->Caption(), "Save as .JPG");
    EXPECT_EQ(window->PushButton3()->Caption(), "Open .PNG");
    EXPECT_EQ(window->PushButton4()->Caption(), "Open .TIFF");
    EXPECT_EQ(window->GroupBox1()->Caption(), "JPG Image Quality");
    EXPECT_EQ(window->RadioButton1()->Caption(), "QualityMaximum");
    EXPECT_EQ(window->RadioButton2()->Caption(), "QualityHigh");
    // The trailing tab is part of the caption and has to be kept as it is.
    EXPECT_EQ(window->RadioButton3()->Caption(), "QualityMedium\t");
    EXPECT_EQ(window->RadioButton5()->Caption(), "QualityLow");
}

TEST_F(WindowFixture, ImageWellIsHiddenAndHoldsNoPicture)
{
    EXPECT_FALSE(gtk_widget_get_visible(window->ImageWell1()->Widget()));
    EXPECT_FALSE(window->ImageWell1()->Image());
}

TEST_F(WindowFixture, NoQualityIsSelectedUntilTheUserPicksExactlyOne)
{
    // The list holds shared pointers, so the comparison with picked below is by identity, not by
    // caption or name.
    auto radios = {window->RadioButton1(), window->RadioButton2(), window->RadioButton3(), window->RadioButton5()};
    for (const auto& radio : radios)
        EXPECT_FALSE(radio->Value()) << radio->Name();
    for (const auto& picked : radios) {
        // After each click all four values are read, so a button that stays on beside the new one
        // fails as surely as one that does not come on.
        gtk_button_clicked(GTK_BUTTON(picked->Widget()));
        for (const auto& radio : radios)
            EXPECT_EQ(radio->Value(), radio == picked) << "after clicking " << picked->Name() << ": " << radio->Name();
    }
}

TEST_F(WindowFixture, TabVisitsTheControlsInTheirTabOrder)
{
    std::vector<std::string> visited;
    // Clears the focus so that the first step enters the window from outside and lands on the
    // first control in the order.
    gtk_window_set_focus(window->GtkHandle(), nullptr);
    for (int i = 0; i < 8; ++i) {
        // Moves the focus as the Tab key would, without sending key events.
        gtk_widget_child_focus(GTK_WIDGET(window->GtkHandle()), GTK_DIR_TAB_FORWARD);
        GtkWidget* focus = gtk_window_get_focus(window->GtkHandle());
        // Stays in the list if the focus is on none of the window's controls, so a stray stop
        // shows up in the comparison.
        std::string name = "(none)";
        for (const auto& control : window->Controls())
            if (control->Widget() == focus)
                name = control->Name();
        visited.push_back(name);
    }
    // PushButton4 comes last, after the radio buttons, so the order follows neither the numbers
    // nor the kinds of control.
    const std::vector<std::string> expected{"PushButton1", "PushButton2", "PushButton3", "RadioButton1",
                                            "RadioButton2", "RadioButton3", "RadioButton5", "PushButton4"};
    EXPECT_EQ(visited, expected);
    EXPECT_FALSE(gtk_widget_get_can_focus(window->Canvas1()->Widget()));
}

TEST_F(WindowFixture, CanvasShowsTheLogoAtTheTopRight)
{
    // Must hold before the width is read through the pointer.
    ASSERT_TRUE(window->Canvas1()->Backdrop()) << "the logo was not found among the resources";
    EXPECT_EQ(window->Canvas1()->Backdrop()->Width(), 140);
    auto surface = test::Render(*window);
    // The blue band across the logo, and the white letters on it.
    const std::uint32_t band = test::PixelAt(surface.get(), 833 + 20, 20 + 95);
    // The probe is written as the canvas's corner plus an offset into the logo: 833 + 20 and 20 +
    // 95 give (853, 115). The low byte is blue and bits 16 to 23 are red, so a strong blue with
    // little red is asked for.
    EXPECT_GT(band & 0xFF, 0xA0u) << std::hex << band;
    EXPECT_LT(band >> 16 & 0xFF, 0x40u) << std::hex << band;
    // Outside the canvas, left of it, the window is not painted by the canvas.
    EXPECT_EQ(test::PixelAt(surface.get(), 820, 100), 0xFFFFFFFFu);
}

// Every control but the logo is opaque: over a black picture, the group box and the radio buttons
// show the window's background around their captions, and the logo lets the picture through.
TEST_F(WindowFixture, OpaqueControlsShowTheWindowsBackgroundOverThePicture)
{
    window->P = std::make_shared<engine::Picture>(1000, 600);
    std::fill_n(window->P->Row(0), 1000 * 600, 0xFF000000u);
    auto surface = test::Render(*window);
    auto light = [](std::uint32_t pixel) {
        return (pixel >> 16 & 0xFF) > 0xC0 && (pixel >> 8 & 0xFF) > 0xC0 && (pixel & 0xFF) > 0xC0;
    };
    EXPECT_EQ(test::PixelAt(surface.get(), 400, 300), 0xFF000000u) << "the picture is not drawn";
    const struct {
        const char* where;
        int x, y;
    } opaque[] = {
        {"inside the group box, below the radio buttons", 805, 466},
        {"right of a radio button's caption", 970, 368},
        {"left of the group box's caption", 801, 343},
        {"at a push button's corner", 831, 172},
    };
    for (const auto& point : opaque)
        EXPECT_TRUE(light(test::PixelAt(surface.get(), point.x, point.y)))
            << point.where << ": " << std::hex << test::PixelAt(surface.get(), point.x, point.y);
    EXPECT_EQ(test::PixelAt(surface.get(), 834, 21), 0xFF000000u) << "the logo's transparent corner hides the picture";
    // The first radio button reaches past the group box's right side: it is cut at the frame,
    // whose line stays whole, and the picture shows beyond it.
    EXPECT_EQ(test::PixelAt(surface.get(), 990, 368), 0xFF000000u) << "a radio button paints over the group box's frame";
    const std::uint32_t frame = test::PixelAt(surface.get(), 980, 368);
    EXPECT_EQ(frame, test::PixelAt(surface.get(), 980, 460)) << "the frame's line is broken beside the first radio button";
}

TEST_F(WindowFixture, EachButtonPressRunsItsHandlerOnce)
{
    // With no quality chosen, saving asks nothing; each open button asks once with its filter.
    window->PushButton2()->Press();
    for (const auto& button : {window->PushButton1(), window->PushButton3(), window->PushButton4()}) {
        dialogs->ExpectOpen(""); // cancelled
        button->Press();
        // Checked after each press, so a button that shows no dialog fails at its own turn and not
        // in the final count.
        dialogs->VerifyAllShown();
    }
    // Three entries for four presses: the save added none, and no open handler ran twice.
    ASSERT_EQ(dialogs->History().size(), 3u);
    EXPECT_EQ(dialogs->History()[0].filter_name, "image/bmp");
    EXPECT_EQ(dialogs->History()[1].filter_name, "image/png");
    EXPECT_EQ(dialogs->History()[2].filter_name, "image/tiff");
    EXPECT_EQ(dialogs->History()[2].extensions, std::vector<std::string>{"tiff"});
}

} // namespace
