// SPDX-License-Identifier: GPL-3.0-or-later
// Entry point of the tests that need a display: a quiet, repeatable GTK environment, set up once
// the tests run (listing them needs no display), and exit status 77 (skipped) when there is no
// display at all.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace {

class Gtk final : public testing::Environment {
public:
    void SetUp() override
    {
        if (!gtk_init_check(nullptr, nullptr)) {
            std::fprintf(stderr, "no display: the window tests need one (run them under xvfb-run)\n");
            std::exit(77);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("GTK_MODULES", "", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    // One theme and scale whatever the desktop's, unless a test run asks for another.
    const char* theme = std::getenv("KORVANTILE_TEST_THEME");
    const char* scale = std::getenv("KORVANTILE_TEST_SCALE");
    setenv("GTK_THEME", theme ? theme : "Adwaita", 1);
    setenv("GDK_SCALE", scale ? scale : "1", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new Gtk);
    return RUN_ALL_TESTS();
}
