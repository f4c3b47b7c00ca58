// SPDX-License-Identifier: GPL-3.0-or-later
// The window in another language: its messages come in German, while its title and its controls'
// captions stay exactly as they are in English, pixel for pixel.

#include "tests/support/Fixtures.h"
#include "tests/support/WindowFixture.h"

#include <cairo.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

namespace {

// Makes the de_DE.UTF-8 locale in a folder of its own (from Debian's locales package) and puts
// the program in it for the life of the object.
class InGerman {
public:
    InGerman()
    {
        const std::string command = "localedef -i de_DE -f UTF-8 '" + (m_locales / "de_DE.UTF-8") + "' 2>/dev/null";
        m_made = std::system(command.c_str()) == 0;
        ::setenv("LOCPATH", m_locales.path().c_str(), 1);
        ::setenv("LANGUAGE", "de", 1);
        m_made = m_made && std::setlocale(LC_ALL, "de_DE.UTF-8");
    }
    ~InGerman()
    {
        ::unsetenv("LANGUAGE");
        ::unsetenv("LOCPATH");
        std::setlocale(LC_ALL, "C.UTF-8");
    }
    InGerman(const InGerman&) = delete;
    InGerman& operator=(const InGerman&) = delete;
    bool Made() const { return m_made; }

private:
    test::TempFolder m_locales;
    bool m_made = false;
};

bool same_pixels(cairo_surface_t* a, cairo_surface_t* b)
{
    cairo_surface_flush(a);
    cairo_surface_flush(b);
    const int height = cairo_image_surface_get_height(a), stride = cairo_image_surface_get_stride(a);
    return height == cairo_image_surface_get_height(b) && stride == cairo_image_surface_get_stride(b) &&
           std::memcmp(cairo_image_surface_get_data(a), cairo_image_surface_get_data(b),
                       static_cast<std::size_t>(height * stride)) == 0;
}

using TranslationTest = test::WindowFixture;

TEST_F(TranslationTest, MessagesInGermanTitleAndCaptionsAsWritten)
{
    test::TempFolder folder;
    test::WriteFile(folder / "kaputt.png", {'k', 'e', 'i', 'n', ' ', 'B', 'i', 'l', 'd'});
    const fw::SurfacePtr english = test::Render(*window);
    window->Close();
    window.reset();
    test::Pump();

    const InGerman german;
    ASSERT_TRUE(german.Made()) << "localedef could not make de_DE.UTF-8 (Debian's locales package)";
    window = ::Window1();
    ASSERT_TRUE(test::PumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window->Content())); }));
    test::Pump();
    EXPECT_EQ(window->Title(), "Korvantile");
    EXPECT_TRUE(same_pixels(english.get(), test::Render(*window).get())) << "a caption changed with the language";

    dialogs->ExpectOpen(folder / "kaputt.png");
    dialogs->ExpectMessage();
    window->PushButton3()->Press();
    const auto& message = dialogs->History().back();
    EXPECT_EQ(message.headline, "„kaputt.png“ konnte nicht geöffnet werden.");
    EXPECT_EQ(message.detail, "Es ist kein BMP-, PNG- oder TIFF-Bild.");
}

} // namespace
