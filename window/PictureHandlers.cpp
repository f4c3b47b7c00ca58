// SPDX-License-Identifier: GPL-3.0-or-later
// Window1's handlers for its picture: opening it, painting it, and saving it as JPEG.

#include "window/ControlTable.h"
#include "window/Window1.h"

#include "engine/core/PictureArrival.h"
#include "engine/core/Rows.h"
#include "engine/front/Saving.h"
#include "framework/EngineTypes.h"
#include "framework/FileType.h"
#include "framework/FolderItem.h"
#include "framework/Framework.h"
#include "framework/Work.h"

#include <algorithm>
#include <array>
#include <filesystem>

namespace korvantile {

// One row for each open button: the filter its dialog offers.
struct OpenRow {
    std::string_view Button;
    std::string_view FilterName;
    std::string_view Extensions;
};

namespace {

constexpr std::array kOpenTable{
    OpenRow{"PushButton1", "image/bmp", "bmp"},
    OpenRow{"PushButton3", "image/png", "png"},
    OpenRow{"PushButton4", "image/tiff", "tiff"},
};
static_assert(std::ranges::all_of(kOpenTable, [](const OpenRow& row) { return ClassOf(row.Button) == "PushButton"; }),
              "every open row names a push button");

// The result of work that the window's closing may cancel; an empty one when it did, whatever the
// work ended with then.
template <class T>
T unless_closing(fw::Work<T>& work)
{
    try {
        T result = work.Result();
        return work.Cancelled() ? T{} : result;
    } catch (...) {
        if (work.Cancelled())
            return T{};
        throw;
    }
}

// The picture of an open's decode once it has ended, the window going on meanwhile; none when the
// window's closing cancelled it. Throws the decode's error.
fw::PicturePtr decoded_unless_closing(engine::PictureArrival& decode)
{
    fw::Waiting waiting([&] { decode.Cancel(); });
    decode.WhenEnded(fw::Waiting::Wake);
    waiting.Until([&] { return decode.Ended(); });
    try {
        decode.WaitForEnd();
    } catch (...) {
        if (waiting.Cancelled())
            return nullptr;
        throw;
    }
    return waiting.Cancelled() ? nullptr : decode.Picture();
}

const OpenRow& open_row(std::string_view button)
{
    return *std::find_if(kOpenTable.begin(), kOpenTable.end(), [&](const OpenRow& row) { return row.Button == button; });
}

} // namespace

void Window1::PushButton1_Action(fw::PushButton&) { open_picture(open_row("PushButton1")); }
void Window1::PushButton3_Action(fw::PushButton&) { open_picture(open_row("PushButton3")); }
void Window1::PushButton4_Action(fw::PushButton&) { open_picture(open_row("PushButton4")); }

// Decodes the chosen file twice: into the current picture and into the image well, both at once,
// one on each core (two threads, the decodes' own), while the window goes on repainting. A first decode that fails leaves both as
// they were; a second that fails leaves the image well as it was.
void Window1::open_picture(const OpenRow& row)
{
    fw::FileType filter;
    filter.SetName(std::string(row.FilterName));
    filter.SetExtensions(std::string(row.Extensions));
    const fw::FolderItemPtr file = fw::FolderItem::ShowOpenFileDialog(filter);
    if (!file)
        return;
    fw::Framework::BusyCursor busy;
    // Each decode can be stopped where it is, should the window be closed meanwhile (the second
    // too: it is cancelled as it goes).
    const auto first_decode = file->StartOpening(), second_decode = file->StartOpening();
    fw::PicturePtr opened = decoded_unless_closing(*first_decode);
    if (!opened)
        return; // the window is closing
    P = std::move(opened);
    m_picture_folder = std::filesystem::path(file->NativePath()).parent_path().string();
    // A compositing desktop does not repaint the window when the dialog over it closes, so the
    // window asks for the paint that shows the new picture.
    Invalidate();
    if (fw::PicturePtr copy = decoded_unless_closing(*second_decode))
        ImageWell1()->SetImage(std::move(copy));
}

// Draws the whole picture from the top-left corner, scaled by one factor so that it fits.
void Window1::Event_Paint(fw::Graphics& g, const std::vector<fw::Rect>&)
{
    if (!P)
        return;
    const auto width = static_cast<double>(P->Width());
    const auto height = static_cast<double>(P->Height());
    if (width == 0 && height == 0)
        return;
    const double scale = fw::FitScale(width, height, g.Width(), g.Height());
    g.DrawPicture(*P, 0, 0, width * scale, height * scale, 0, 0, width, height);
}

namespace {

// One row for each quality radio button, in the order they are tested.
struct QualityRow {
    std::shared_ptr<fw::RadioButton> (Window1::*RadioButton)() const;
    int Quality;
};

constexpr std::array kQualityTable{
    QualityRow{&Window1::RadioButton1, 100},
    QualityRow{&Window1::RadioButton2, 80},
    QualityRow{&Window1::RadioButton3, 50},
    QualityRow{&Window1::RadioButton5, 25},
};
// (Each accessor returns a radio button, and its name is checked against the table where it is
// defined.)

} // namespace

// Saves the current picture as JPEG at the selected quality, to the path chosen in the save
// dialog. With no quality selected nothing happens.
void Window1::PushButton2_Action(fw::PushButton&)
{
    fw::FileType filter;
    filter.SetName("image/jpeg");
    filter.SetExtensions("jpg;jpeg");
    for (const QualityRow& row : kQualityTable) {
        if (!(this->*row.RadioButton)()->Value())
            continue;
        // Asking for a file name first and then saving nothing would lose the user's choice.
        if (!P)
            throw fw::Error(engine::Tr("There is no picture to save yet."), engine::Tr("Open a BMP, PNG or TIFF picture first, then save it as JPEG."));
        // It starts where the picture came from, as people expect of a converter.
        const fw::FolderItemPtr file = fw::GetSaveFolderItem(filter, "untitled.jpg", m_picture_folder);
        if (!file)
            continue;
        fw::Framework::BusyCursor busy;
        // The window closing meanwhile abandons the save between rows: the JPEG is encoded in
        // memory before any file is touched, so an old file at the path stays as it was. One
        // thread: the encoder's.
        engine::WholePictureSource rows(*P);
        fw::Work<bool> save(
            [&] {
                engine::SavePictureRows(*P, rows, *file, fw::Picture::kFormatJPEG, row.Quality);
                return true;
            },
            [&] { rows.Cancel(); });
        if (!unless_closing(save))
            return;
    }
}

} // namespace korvantile
