// SPDX-License-Identifier: GPL-3.0-or-later
#include "framework/Graphics.h"

#include "engine/core/ForkJoin.h"
#include "engine/core/Resources.h"
#include "framework/EngineTypes.h"

#include <algorithm>
#include <cmath>
#include <array>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace fw {
namespace {

// The source pixels [first, last) that fall into one output pixel along one axis.
struct Span {
    std::int64_t first;
    std::int64_t last;
};

// Maps output pixels [out_first, out_last) of a destination that starts at `dest` and is `dest_size`
// long onto source pixels of [source, source + source_size). A source pixel belongs to the output
// pixel its centre lands in; an output pixel that no centre lands in (an enlargement) takes the
// nearest source pixel.
std::vector<Span> spans_for(std::int64_t out_first, std::int64_t out_last, double dest, double dest_size,
                            double source, double source_size, std::int64_t picture_size)
{
    const double per_output = source_size / dest_size;
    const auto lowest = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(source)), 0, picture_size - 1);
    const auto highest = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(source + source_size)), lowest + 1,
                                                  picture_size);
    auto source_at = [&](double out) {
        return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil((out - dest) * per_output + source - 0.5)),
                                        lowest, highest);
    };
    std::vector<Span> spans;
    spans.reserve(static_cast<std::size_t>(out_last - out_first));
    for (std::int64_t out = out_first; out < out_last; ++out) {
        Span span{source_at(static_cast<double>(out)), source_at(static_cast<double>(out + 1))};
        if (span.last <= span.first) {
            const auto nearest = static_cast<std::int64_t>(std::floor((out + 0.5 - dest) * per_output + source));
            span.first = std::clamp(nearest, lowest, highest - 1);
            span.last = span.first + 1;
        }
        spans.push_back(span);
    }
    return spans;
}

// Averages the picture's premultiplied pixels over each output pixel's box into `out`, for the
// output rows [first_row, last_row).
void reduce_rows(const Picture& picture, const std::vector<Span>& columns, const std::vector<Span>& rows,
                 std::size_t first_row, std::size_t last_row, unsigned char* out, int out_stride)
{
    std::vector<std::uint32_t> sums(columns.size() * 4);
    for (std::size_t j = first_row; j < last_row; ++j) {
        std::fill(sums.begin(), sums.end(), 0u);
        for (std::int64_t y = rows[j].first; y < rows[j].last; ++y) {
            const std::uint32_t* in = picture.Row(y);
            std::uint32_t* sum = sums.data();
            for (const Span& column : columns) {
                // Two channels a word: 255 pixels fit in 16 bits a channel before they must spill.
                std::int64_t x = column.first;
                while (x < column.last) {
                    const std::int64_t stop = std::min(column.last, x + 255);
                    std::uint32_t ag = 0, rb = 0;
                    for (; x < stop; ++x) {
                        ag += (in[x] >> 8) & 0x00FF00FFu;
                        rb += in[x] & 0x00FF00FFu;
                    }
                    sum[0] += rb & 0xFFFFu; // blue
                    sum[1] += ag & 0xFFFFu; // green
                    sum[2] += rb >> 16;     // red
                    sum[3] += ag >> 16;     // alpha
                }
                sum += 4;
            }
        }
        auto* row = reinterpret_cast<std::uint32_t*>(out + j * static_cast<std::size_t>(out_stride));
        const auto height = static_cast<std::uint32_t>(rows[j].last - rows[j].first);
        for (std::size_t i = 0; i < columns.size(); ++i) {
            const std::uint32_t count = height * static_cast<std::uint32_t>(columns[i].last - columns[i].first);
            const std::uint32_t* s = &sums[i * 4];
            auto average = [count](std::uint32_t total) { return (total + count / 2) / count; };
            row[i] = average(s[3]) << 24 | average(s[2]) << 16 | average(s[1]) << 8 | average(s[0]);
        }
    }
}

// The same over every output row, on every core for a large picture: a paint of a picture of
// hundreds of megapixels reads all of it, and the window waits for the paint.
void reduce(const Picture& picture, const std::vector<Span>& columns, const std::vector<Span>& rows,
            unsigned char* out, int out_stride)
{
    const auto source_pixels = static_cast<double>(rows.back().last - rows.front().first) *
                               static_cast<double>(columns.back().last - columns.front().first);
    const std::size_t cores = engine::UsableCores();
    const std::size_t parts = source_pixels < 4e6 ? 1 : std::min(cores, rows.size());
    engine::RunParts(parts, [&](std::size_t part) {
        reduce_rows(picture, columns, rows, rows.size() * part / parts, rows.size() * (part + 1) / parts, out, out_stride);
    });
}

// Takes one source pixel, the middle one, for each output pixel: for a first look at a picture too
// large to average within a paint.
void sample(const Picture& picture, const std::vector<Span>& columns, const std::vector<Span>& rows,
            unsigned char* out, int out_stride)
{
    for (std::size_t j = 0; j < rows.size(); ++j) {
        const std::uint32_t* in = picture.Row((rows[j].first + rows[j].last - 1) / 2);
        auto* row = reinterpret_cast<std::uint32_t*>(out + j * static_cast<std::size_t>(out_stride));
        for (std::size_t i = 0; i < columns.size(); ++i)
            row[i] = in[(columns[i].first + columns[i].last - 1) / 2];
    }
}

// A surface of the reduced pixels for the spans, or nothing when Cairo cannot make one.
SurfacePtr reduced(const Picture& picture, const std::vector<Span>& columns, const std::vector<Span>& rows,
                   bool averaged)
{
    SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(columns.size()),
                                                  static_cast<int>(rows.size())));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return nullptr;
    cairo_surface_flush(surface.get());
    (averaged ? reduce : sample)(picture, columns, rows, cairo_image_surface_get_data(surface.get()),
                                 cairo_image_surface_get_stride(surface.get()));
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

// An averaged view of a large picture at one size and place, made on a thread of its own.
struct AveragedView {
    std::weak_ptr<const Picture> picture;
    std::array<double, 8> geometry; // destination and source rectangles, in device pixels
    std::mutex mutex;
    SurfacePtr surface; // once ready
    bool failed = false;
};

// The few latest views, on the painting thread; each is filled in by its own thread.
std::list<std::shared_ptr<AveragedView>>& averaged_views()
{
    static std::list<std::shared_ptr<AveragedView>> views;
    return views;
}

std::shared_ptr<AveragedView> averaged_view(const std::shared_ptr<const Picture>& picture,
                                            const std::array<double, 8>& geometry)
{
    for (const auto& view : averaged_views())
        if (view->picture.lock() == picture && view->geometry == geometry)
            return view;
    return nullptr;
}

// Averages the picture over the view's whole destination, then asks for a paint.
void average_in_background(std::shared_ptr<AveragedView> view, std::shared_ptr<const Picture> picture,
                           std::function<void()> repaint)
{
    const auto [left, top, width, height, source_x, source_y, source_width, source_height] = view->geometry;
    SurfacePtr surface;
    try {
        const auto x0 = static_cast<std::int64_t>(std::floor(left)), x1 = static_cast<std::int64_t>(std::ceil(left + width));
        const auto y0 = static_cast<std::int64_t>(std::floor(top)), y1 = static_cast<std::int64_t>(std::ceil(top + height));
        surface = reduced(*picture, spans_for(x0, x1, left, width, source_x, source_width, picture->Width()),
                          spans_for(y0, y1, top, height, source_y, source_height, picture->Height()), true);
    } catch (...) {
        // (out of memory: the paint averages what it shows itself, and says so if it cannot)
    }
    {
        const std::lock_guard lock(view->mutex);
        view->failed = !surface;
        view->surface = std::move(surface);
    }
    repaint();
}

} // namespace

void Graphics::DrawPicture(const Picture& picture, double dest_x, double dest_y, double dest_width,
                           double dest_height, double source_x, double source_y, double source_width,
                           double source_height)
{
    // The averaged views of pictures that have gone go with them.
    averaged_views().remove_if([](const auto& view) { return view->picture.expired(); });
    for (double value : {dest_x, dest_y, dest_width, dest_height, source_x, source_y, source_width, source_height})
        if (!std::isfinite(value))
            return;
    if (dest_width <= 0 || dest_height <= 0 || source_width <= 0 || source_height <= 0)
        return;

    // Work in the pixels of the surface underneath: the current transformation is a translation
    // and scale (a widget's origin), and the surface may have a device scale (HiDPI).
    cairo_matrix_t matrix;
    cairo_get_matrix(m_cr, &matrix);
    double device_x = 1, device_y = 1;
    cairo_surface_get_device_scale(cairo_get_target(m_cr), &device_x, &device_y);
    const double scale_x = matrix.xx * device_x, scale_y = matrix.yy * device_y;
    const double offset_x = matrix.x0 * device_x, offset_y = matrix.y0 * device_y;
    const double left = dest_x * scale_x + offset_x, top = dest_y * scale_y + offset_y;
    const double width = dest_width * scale_x, height = dest_height * scale_y;

    double clip_x0, clip_y0, clip_x1, clip_y1;
    cairo_clip_extents(m_cr, &clip_x0, &clip_y0, &clip_x1, &clip_y1);
    const auto first_column = static_cast<std::int64_t>(std::floor(std::max(left, clip_x0 * scale_x + offset_x)));
    const auto last_column = static_cast<std::int64_t>(std::ceil(std::min(left + width, clip_x1 * scale_x + offset_x)));
    const auto first_row = static_cast<std::int64_t>(std::floor(std::max(top, clip_y0 * scale_y + offset_y)));
    const auto last_row = static_cast<std::int64_t>(std::ceil(std::min(top + height, clip_y1 * scale_y + offset_y)));
    if (last_column <= first_column || last_row <= first_row)
        return;

    const auto columns = spans_for(first_column, last_column, left, width, source_x, source_width, picture.Width());
    const auto rows = spans_for(first_row, last_row, top, height, source_y, source_height, picture.Height());
    // A large shared picture is averaged over the whole destination on a thread of its own, and
    // shown sampled until that is ready.
    bool average = true;
    const std::shared_ptr<const Picture> shared = picture.weak_from_this().lock();
    if (m_repaint && shared && source_width * source_height > kAveragedWithinPaint) {
        const std::array geometry{left, top, width, height, source_x, source_y, source_width, source_height};
        auto view = averaged_view(shared, geometry);
        if (!view) {
            view = std::make_shared<AveragedView>();
            view->picture = shared;
            view->geometry = geometry;
            averaged_views().push_front(view);
            if (averaged_views().size() > 4)
                averaged_views().pop_back();
            // Where no thread can be had, the picture goes on being shown sampled.
            engine::RunDetached([view, shared, repaint = m_repaint] { average_in_background(view, shared, repaint); });
        }
        const std::lock_guard lock(view->mutex);
        if (view->surface) {
            paint_reduced(view->surface.get(), std::floor(left), std::floor(top), left, top, width, height, device_x,
                          device_y);
            return;
        }
        average = view->failed;
    }

    SurfacePtr pixels = reduced(picture, columns, rows, average);
    if (!pixels)
        throw Error(engine::Tr("Could not draw the picture."), engine::Tr("There is not enough memory to draw it."));
    paint_reduced(pixels.get(), static_cast<double>(first_column), static_cast<double>(first_row), left, top, width,
                  height, device_x, device_y);
}

// Paints reduced pixels, whose top-left pixel belongs at (x, y) in device pixels, clipped to the
// destination rectangle.
void Graphics::paint_reduced(cairo_surface_t* surface, double x, double y, double left, double top, double width,
                             double height, double device_x, double device_y)
{
    cairo_save(m_cr);
    cairo_identity_matrix(m_cr);
    cairo_scale(m_cr, 1 / device_x, 1 / device_y);
    cairo_rectangle(m_cr, left, top, width, height);
    cairo_clip(m_cr);
    cairo_set_source_surface(m_cr, surface, x, y);
    cairo_pattern_set_filter(cairo_get_source(m_cr), CAIRO_FILTER_NEAREST);
    cairo_paint(m_cr);
    cairo_restore(m_cr);
}

} // namespace fw
