// SPDX-License-Identifier: GPL-3.0-or-later
// "Save as .JPG" with each quality selected, through the scripted save dialog.

#include "tests/support/Fixtures.h"
#include "tests/support/Jpeg.h"
#include "tests/support/WindowFixture.h"

#include <filesystem>

namespace {

// Presses the window's open and save buttons while scripted dialogs answer in place of a person,
// then reads back the files and the dialog history. A test queues an answer with one of the
// dialogs->Expect calls before the press that needs it, and checks the outcome after Press()
// returns. An empty path stands for a cancelled dialog. Saving needs a selected quality, so the
// tests click a radio button before pressing save. Files go into the fixture's own temporary
// folder.
class SaveFixture : public test::WindowFixture {
protected:
    void open_picture()
    {
        test::WritePng(folder / "source.png", source);
        dialogs->ExpectOpen(folder / "source.png");
        window->PushButton3()->Press();
        // ASSERT_TRUE returns from the enclosing function, which is why this helper has to return
        // void.
        ASSERT_TRUE(window->P);
    }
    void select(const std::shared_ptr<fw::RadioButton>& radio) { gtk_button_clicked(GTK_BUTTON(radio->Widget())); }

    test::TempFolder folder;
    test::Rgba source = test::Gradient(120, 90);
};

TEST_F(SaveFixture, EachQualityWritesItsOwnTables)
{
    open_picture();
    // The luma table differs between these four qualities, so a radio button tied to the wrong one
    // fails its row.
    const struct {
        std::shared_ptr<fw::RadioButton> radio;
        int quality;
    } rows[] = {{window->RadioButton1(), 100}, {window->RadioButton2(), 80}, {window->RadioButton3(), 50},
                {window->RadioButton5(), 25}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.radio->Name());
        select(row.radio);
        const std::string path = folder / ("saved-" + std::to_string(row.quality) + ".jpg");
        dialogs->ExpectSave(path);
        window->PushButton2()->Press();
        dialogs->VerifyAllShown();
        const auto& shown = dialogs->History().back();
        EXPECT_EQ(shown.filter_name, "image/jpeg");
        EXPECT_EQ(shown.extensions, (std::vector<std::string>{"jpg", "jpeg"}));
        EXPECT_EQ(shown.suggested_name, "untitled.jpg");
        const auto jpeg = test::ReadJpeg(path);
        ASSERT_TRUE(jpeg.ok);
        // The quantisation table follows from the quality alone, so it shows the setting used
        // without comparing lossy pixels.
        EXPECT_EQ(jpeg.luma, test::LibjpegTable(row.quality, 0));
        EXPECT_EQ(jpeg.width, 120);
        EXPECT_EQ(jpeg.height, 90);
    }
}

// The save dialog starts where the picture opened last came from, not in the program's working
// folder; the suggested name stays "untitled.jpg".
TEST_F(SaveFixture, TheSaveDialogStartsInTheFolderOfThePictureOpenedLast)
{
    std::filesystem::create_directories(folder / "first");
    std::filesystem::create_directories(folder / "second");
    // One click serves both rounds and the failed open below, since nothing here clears the
    // selection.
    select(window->RadioButton2());
    for (const char* where : {"first", "second"}) {
        SCOPED_TRACE(where);
        test::WritePng(folder / (std::string(where) + "/source.png"), source);
        dialogs->ExpectOpen(folder / (std::string(where) + "/source.png"));
        window->PushButton3()->Press();
        dialogs->ExpectSave({}); // cancelled
        window->PushButton2()->Press();
        dialogs->VerifyAllShown();
        EXPECT_EQ(dialogs->History().back().folder, folder / where);
        EXPECT_EQ(dialogs->History().back().suggested_name, "untitled.jpg");
    }
    // A picture that does not open leaves the folder of the one shown.
    dialogs->ExpectOpen(folder / "missing/none.png");
    // The folder "missing" is not created, so this open ends in a message, which needs its own
    // queued answer.
    dialogs->ExpectMessage();
    window->PushButton3()->Press();
    dialogs->ExpectSave({});
    window->PushButton2()->Press();
    dialogs->VerifyAllShown();
    EXPECT_EQ(dialogs->History().back().folder, folder / "second");
}

TEST_F(SaveFixture, ThePictureKeepsWhatItsFileSaysAboutItself)
{
    const auto sources = test::WriteMetadataVariants(folder.path());
    dialogs->ExpectOpen(sources.at(2)); // a TIFF with EXIF, GPS, XMP and IPTC
    // The button labelled "Open .PNG" is handed a TIFF here, and the picture still has to open.
    window->PushButton3()->Press();
    ASSERT_TRUE(window->P);
    select(window->RadioButton2());
    dialogs->ExpectSave(folder / "camera.jpg");
    window->PushButton2()->Press();
    dialogs->VerifyAllShown();
    const auto bytes = test::ReadFile(folder / "camera.jpg");
    const std::string jpeg(bytes.begin(), bytes.end());
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes: "Exif\0\0"s is six characters long, where a plain literal
    // would be cut to four.
    for (const std::string& expected : {"Exif\0\0"s, "Canon"s, "2024:05:06 07:08:09"s, "http://ns.adobe.com/xap/1.0/\0"s, "Tower"s,
                                        "Photoshop 3.0\0"s, "Boats at dawn"s})
        EXPECT_NE(jpeg.find(expected), std::string::npos) << expected;
    EXPECT_EQ(test::ReadJpeg(folder / "camera.jpg").width, 2);
}

TEST_F(SaveFixture, CancelWritesNothingAndThePathIsWrittenAsChosen)
{
    open_picture();
    // The later comparison is of pointers: the window must still hold this very picture, not an
    // equal copy.
    const engine::PicturePtr before = window->P;
    select(window->RadioButton2());
    dialogs->ExpectSave("");
    window->PushButton2()->Press();
    dialogs->ExpectSave(folder / "no extension");
    window->PushButton2()->Press();
    EXPECT_EQ(dialogs->History().back().suggested_name, "untitled.jpg") << "every dialog suggests the same name";
    // Reading back under the exact name shows that no ".jpg" was added.
    EXPECT_EQ(test::ReadJpeg(folder / "no extension").luma, test::LibjpegTable(80, 0));
    EXPECT_EQ(window->P, before) << "saving leaves the picture as it was";
    EXPECT_TRUE(window->RadioButton2()->Value());
}

TEST_F(SaveFixture, WithNoPictureItSaysSoAndAsksForNoFile)
{
    select(window->RadioButton1());
    dialogs->ExpectMessage();
    window->PushButton2()->Press();
    // Fatal, because the next line indexes the first entry. A count of one also rules out a save
    // dialog.
    ASSERT_EQ(dialogs->History().size(), 1u);
    EXPECT_EQ(dialogs->History()[0].headline, "There is no picture to save yet.");
}

TEST_F(SaveFixture, FailedSaveSaysWhyAndKeepsThePicture)
{
    open_picture();
    // A folder already standing at the chosen path makes the save fail without relying on file
    // permissions.
    std::filesystem::create_directory(folder / "taken.jpg");
    select(window->RadioButton5());
    dialogs->ExpectSave(folder / "taken.jpg");
    dialogs->ExpectMessage();
    window->PushButton2()->Press();
    const auto& message = dialogs->History().back();
    EXPECT_EQ(message.headline, "Could not save “taken.jpg”.");
    EXPECT_EQ(message.detail, "It is a folder, not a file.");
    EXPECT_TRUE(window->P);
}

} // namespace
