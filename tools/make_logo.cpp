// SPDX-License-Identifier: GPL-3.0-or-later
// Draws the program's logo, "resources/jpg-icon (1).png": a sheet of paper with a folded corner
// and the letters JPG on a band. The same drawing is the application icon.
// Usage: make_logo OUTPUT.png [SCALE]    SCALE 2 draws it at twice the resolution; 16 / 140 at 16 px
//        make_logo OUTPUT.svg            the scalable icon

#include <cairo-svg.h>
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_logo OUTPUT.png [SCALE] | make_logo OUTPUT.svg\n");
        return 2;
    }
    const std::string output = argv[1];
    const bool svg = output.ends_with(".svg");
    double scale = 1;
    if (argc > 2) {
        const std::string text = argv[2];
        const auto slash = text.find('/');
        scale = slash == std::string::npos ? std::atof(text.c_str())
                                           : std::atof(text.substr(0, slash).c_str()) / std::atof(text.substr(slash + 1).c_str());
    }
    const int size = static_cast<int>(std::lround(140 * scale));
    cairo_surface_t* surface = svg ? cairo_svg_surface_create(output.c_str(), size, size)
                                   : cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);

    // The sheet, with its top-right corner folded down.
    const double left = 22, top = 10, right = 118, bottom = 130, fold = 30;
    cairo_move_to(cr, left, top);
    cairo_line_to(cr, right - fold, top);
    cairo_line_to(cr, right, top + fold);
    cairo_line_to(cr, right, bottom);
    cairo_line_to(cr, left, bottom);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0.98, 0.98, 0.96);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.35, 0.38, 0.42);
    cairo_set_line_width(cr, 3);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_stroke(cr);

    cairo_move_to(cr, right - fold, top);
    cairo_line_to(cr, right - fold, top + fold);
    cairo_line_to(cr, right, top + fold);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0.82, 0.84, 0.87);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.35, 0.38, 0.42);
    cairo_stroke(cr);

    // A small landscape: sun and hills, the kind of picture the program converts.
    cairo_arc(cr, 50, 50, 9, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 0.98, 0.72, 0.15);
    cairo_fill(cr);
    cairo_move_to(cr, 30, 80);
    cairo_line_to(cr, 55, 58);
    cairo_line_to(cr, 72, 72);
    cairo_line_to(cr, 84, 62);
    cairo_line_to(cr, 110, 80);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0.25, 0.6, 0.35);
    cairo_fill(cr);

    // The band with the letters.
    cairo_rectangle(cr, 12, 88, 116, 32);
    cairo_set_source_rgb(cr, 0.13, 0.42, 0.78);
    cairo_fill(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, 26);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, "JPG", &extents);
    cairo_move_to(cr, 70 - extents.width / 2 - extents.x_bearing, 104 - extents.height / 2 - extents.y_bearing);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_show_text(cr, "JPG");

    cairo_destroy(cr);
    if (svg)
        cairo_surface_finish(surface);
    const cairo_status_t status = svg ? cairo_surface_status(surface) : cairo_surface_write_to_png(surface, output.c_str());
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "make_logo: %s\n", cairo_status_to_string(status));
        return 1;
    }
    return 0;
}
