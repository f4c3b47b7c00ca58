// SPDX-License-Identifier: GPL-3.0-or-later
// What a picture says about itself (EXIF, GPS, XMP, IPTC, PNG's text) carried into its JPEG, read
// back by exiftool, an independent reader; and hostile metadata, which never stops the pixels.

#include "engine/codecs/JpegEncoder.h"
#include "engine/core/PictureArrival.h"
#include "engine/front/FileReference.h"
#include "engine/front/Saving.h"
#include "tests/support/Fixtures.h"
#include "tests/support/Jpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

namespace {

// Gives what a shell command prints on standard output. Its exit status is dropped and a command
// that cannot start gives an empty string, so a failure shows only later, as tags missing from
// exiftool_read's map.
std::string run(const std::string& command)
{
    // unique_ptr skips its deleter for a null pointer, so pclose runs only on a pipe that opened;
    // it also waits for the command to end.
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    std::string out;
    std::array<char, 4096> buffer;
    // A line longer than the buffer comes in pieces of at most 4095 characters, which the
    // appending joins again. The 100000-character description in sources() depends on it.
    while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get()))
        out += buffer.data();
    return out;
}

// The shell's status is 0 only when exiftool is found and runs. Some tests skip themselves without
// it; the hostile ones still run and leave out just the checks that need it.
bool have_exiftool() { return std::system("exiftool -ver >/dev/null 2>&1") == 0; }

// Writes tags into a file with exiftool: "-Make=Canon" and so on.
void exiftool_write(const std::string& path, const std::string& assignments)
{
    // An ASSERT in a helper returns from the helper alone, so a caller that must stop has to ask
    // HasFatalFailure() itself. The assignments reach the shell as they stand: values with spaces
    // or shell characters need their own quotes. With -overwrite_original no backup copy is left
    // beside the file.
    ASSERT_EQ(std::system(("exiftool -q -q -overwrite_original " + assignments + " '" + path + "'").c_str()), 0) << assignments;
}

// What exiftool reads from a file: "Group:Tag" → value, numbers as numbers.
std::map<std::string, std::string> exiftool_read(const std::string& path)
{
    std::map<std::string, std::string> tags;
    // -a lists repeated tags too, -n gives numbers without wording, -s tag names instead of
    // descriptions, and -G1 the precise group, which tells IFD0 from IFD1 and ExifIFD.
    const std::string out = run("exiftool -a -n -s -G1 '" + path + "'");
    // A last line without a newline ends at the text's size; the next start is then one past it,
    // which ends the loop.
    for (std::size_t at = 0, end; at < out.size(); at = end + 1) {
        end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(at, end - at);
        // In "[IFD0] Make : Canon" the bracket closes at 5 and " : " starts at 11, so the group is
        // "IFD0", the tag " Make" before trimming, and the value starts at 14. Searching for the
        // colon with its spaces keeps the colons inside dates and times out of the way.
        const auto group_end = line.find(']'), colon = line.find(" : ");
        if (line.empty() || line[0] != '[' || group_end == std::string::npos || colon == std::string::npos)
            continue;
        std::string tag = line.substr(group_end + 1, colon - group_end - 1);
        // exiftool pads tag names into columns, so spaces can stand on both sides of the name.
        tag.erase(0, tag.find_first_not_of(' '));
        tag.erase(tag.find_last_not_of(' ') + 1);
        // A repeated group and tag overwrites the earlier value: the map holds the last one
        // listed.
        tags[line.substr(1, group_end - 1) + ":" + tag] = line.substr(colon + 3);
    }
    return tags;
}

// Arguments for the shell, quoted where a value has a space. The exposure of 1/250 is read back as
// 0.004. EXIF stores latitude and longitude without a sign, hence the separate N and E.
const char* kCameraTags =
    "-DateTimeOriginal='2024:05:06 07:08:09' -Make=Canon -Model='EOS 5D' -ExposureTime=1/250 "
    "-GPSLatitude=48.8583 -GPSLatitudeRef=N -GPSLongitude=2.2945 -GPSLongitudeRef=E -Copyright='Ada 2024'";

// What the camera tags read back as (exiftool -n).
const std::map<std::string, std::string> kCamera = {
    {"ExifIFD:DateTimeOriginal", "2024:05:06 07:08:09"}, {"IFD0:Make", "Canon"}, {"IFD0:Model", "EOS 5D"},
    {"ExifIFD:ExposureTime", "0.004"}, {"GPS:GPSLatitude", "48.8583"}, {"GPS:GPSLongitude", "2.2945"},
    {"IFD0:Copyright", "Ada 2024"},
};

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A TIFF structure in little-endian order, as eXIf holds one: IFD0 with the entries given
// (tag, type, count, value or offset), and the bytes after it.
std::vector<std::uint8_t> exif_structure(const std::vector<std::array<std::uint32_t, 4>>& entries, const std::string& tail = {})
{
    // The byte order mark, the number 42 and the offset of IFD0, which is 8 because it follows
    // this header directly. The tail therefore starts at 8 + 2 + 12 × entries + 4: at 38 with two
    // entries, the number an entry needs to point to it.
    std::vector<std::uint8_t> out{'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put16 = [&](std::uint32_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
    // Low half first, so a value of up to four bytes can be given inline: 0x00636241 is written 41
    // 62 63 00, the text "Abc" with its terminator.
    auto put32 = [&](std::uint32_t v) { put16(v & 0xFFFF); put16(v >> 16); };
    put16(static_cast<std::uint32_t>(entries.size()));
    for (const auto& [tag, type, count, value] : entries) {
        put16(tag);
        put16(type);
        put32(count);
        put32(value);
    }
    // The offset of the next directory; 0 says there is none, so no IFD1.
    put32(0);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// The two ways from source to JPEG that Carried compares. They differ in the result for a PNG with
// an EXIF orientation: kWindow saves it turned upright, kConverter leaves the pixels and the tag
// as they were.
enum class Path { kWindow, kConverter };

// Opens and saves the file as the window does, or as korvantile-convert does (rows encoded as they
// arrive); returns the picture.
engine::PicturePtr convert(const std::string& input, const std::string& output, Path path)
{
    // Here the whole picture is opened before Save writes it, whereas the other branch hands over
    // an arrival whose rows are still to come.
    if (path == Path::kWindow) {
        auto picture = engine::FileReference(input).OpenAsPicture();
        picture->Save(engine::FileReference(output), engine::Picture::kFormatJPEG, 80);
        return picture;
    }
    engine::ConversionOptions conversion;
    conversion.largest_side = engine::kLargestJpegSide;
    auto arrival = engine::FileReference(input).OpenAsArrivingPicture(conversion);
    engine::SaveArrivingPicture(*arrival, engine::FileReference(output), engine::Picture::kFormatJPEG, 80);
    // Asked for after saving, so the tests look at the picture's metadata once its rows have gone
    // through the encoder.
    return arrival->Picture();
}

// One row of the table that Carried goes through: write makes the source, then the JPEG is held
// against the rest. Tags beyond those expected are accepted unless absent names them.
struct Source {
    const char* name;
    // Writes the source file; returns its pixels' size as the JPEG holds them.
    std::function<std::pair<int, int>(const std::string& path)> write;
    std::map<std::string, std::string> expected; // what exiftool reads from the JPEG
    std::vector<std::string> absent = {};        // and what it must not find there
    // The window shows the picture turned as its EXIF says, and saves it so, upright: its JPEG's
    // orientation is then 1 and its sides are exchanged.
    bool turned_by_the_window = false;
};

// The write functions run after this function has returned, so they capture by copy; the lambdas
// that build the expected maps are called on the spot and may capture by reference.
std::vector<Source> sources()
{
    const test::Rgba picture = test::Gradient(40, 30);
    // A JPEG segment holds less than 64 KiB, so this text has to be split over several. Counting
    // numbers make a lost or exchanged piece visible. It cannot grow much: std::system passes the
    // whole command to the shell as one argument, which Linux limits to 128 KiB.
    std::string long_text;
    for (int i = 0; long_text.size() < 100000; ++i)
        long_text += std::to_string(i) + ",";
    std::map<std::string, std::string> camera_upright = kCamera, camera_turned = kCamera;
    // Orientation 1 means the pixels are upright as stored; 6 means they must be turned a quarter
    // clockwise to be shown.
    camera_upright["IFD0:Orientation"] = "1";
    camera_turned["IFD0:Orientation"] = "6";
    return {
        {"TIFF with EXIF, GPS, XMP and IPTC",
         [=](const std::string& path) {
             test::WriteTiff(path, picture, {});
             exiftool_write(path, std::string(kCameraTags) + " -IPTC:Caption-Abstract='A caption' -XMP-dc:Title=Tower");
             return std::pair{40, 30};
         },
         [&] {
             // The size tags are not among those given to exiftool, yet they are expected, with
             // the JPEG's own 40 by 30. The tags listed as absent belong to the TIFF as a
             // container, such as where its strips lie, and would mean nothing in a JPEG.
             auto expected = kCamera;
             expected.insert({{"IPTC:Caption-Abstract", "A caption"}, {"XMP-dc:Title", "Tower"},
                              {"ExifIFD:ExifImageWidth", "40"}, {"ExifIFD:ExifImageHeight", "30"}});
             return expected;
         }(),
         {"IFD0:StripOffsets", "IFD0:BitsPerSample", "IFD0:XMLPacket"}},
        {"TIFF turned a quarter, with EXIF",
         [=](const std::string& path) {
             // A TIFF's pixels are turned on both paths, so 40 by 30 becomes 30 by 40 and the
             // orientation 1, with no need of turned_by_the_window. The width of 40 written into
             // the XMP must follow and read 30.
             test::WriteTiff(path, picture, {.orientation = 6});
             exiftool_write(path, kCameraTags + std::string(" -XMP-exif:ExifImageWidth=40"));
             return std::pair{30, 40};
         },
         [&] {
             auto expected = camera_upright;
             expected.insert({{"ExifIFD:ExifImageWidth", "30"}, {"ExifIFD:ExifImageHeight", "40"},
                              {"XMP-exif:ExifImageWidth", "30"}});
             return expected;
         }()},
        {"PNG with eXIf, orientation 6 and a thumbnail",
         [=](const std::string& path) {
             test::WritePng(path, picture);
             const std::string thumbnail = path + ".thumbnail.jpg";
             test::ToPicture(test::Gradient(8, 6))->Save(engine::FileReference(thumbnail), engine::Picture::kFormatJPEG, 50);
             // "#=" sets the number itself rather than its wording, and "<=" takes the value from
             // a file; the quotes keep the shell from reading "<" as a redirection.
             exiftool_write(path, std::string(kCameraTags) + " -Orientation#=6 '-ThumbnailImage<=" + thumbnail + "'");
             // Without this, the check in Carried that the JPEG has no thumbnail could pass
             // because the source never had one.
             EXPECT_TRUE(exiftool_read(path).contains("IFD1:ThumbnailOffset")) << "the source has a thumbnail";
             return std::pair{40, 30};
         },
         // A conversion does not turn the pixels, so the JPEG keeps the orientation and shows as
         // the PNG does; the window turns them.
         camera_turned, {}, true},
        {"PNG with XMP in iTXt",
         [=](const std::string& path) {
             test::WritePng(path, picture);
             // The orientation is given in XMP alone, and it turns nothing: on both paths the JPEG
             // stays 40 by 30 and the tag stays 8.
             exiftool_write(path, "-XMP-dc:Title=Harbour -XMP-dc:Rights=CC-BY -XMP-dc:Description='Boats at dawn' "
                                  "-XMP-tiff:Orientation#=8");
             return std::pair{40, 30};
         },
         {{"XMP-dc:Title", "Harbour"}, {"XMP-dc:Rights", "CC-BY"}, {"XMP-dc:Description", "Boats at dawn"},
          {"XMP-tiff:Orientation", "8"}}},
        {"PNG with an XMP packet larger than one JPEG segment",
         [=](const std::string& path) {
             test::WritePng(path, picture);
             // The long text needs no quotes, being digits and commas only.
             exiftool_write(path, "-XMP-dc:Title=Harbour -XMP-dc:Description=" + long_text);
             return std::pair{40, 30};
         },
         {{"XMP-dc:Title", "Harbour"}, {"XMP-dc:Description", long_text}}},
        {"PNG with raw profiles in compressed text, as ImageMagick writes them",
         [=](const std::string& path) {
             // The EXIF of the eXIf case, moved into a "Raw profile type exif" text.
             test::WritePng(path, picture);
             // exiftool serves here to make the EXIF block, which it stores in an eXIf chunk; the
             // loop below takes it out again.
             exiftool_write(path, kCameraTags);
             const auto file = test::ReadFile(path);
             std::vector<std::uint8_t> exif;
             // Chunks start after the 8-byte signature, each with a 4-byte big-endian length, a
             // 4-byte type, its data and a 4-byte check value, so 12 bytes beside the data. The
             // header chunk at 8 holds 13 bytes, which puts the next one at 33.
             for (std::size_t at = 8; at + 12 <= file.size();) {
                 const std::uint32_t length = file[at] << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
                 if (std::string(file.begin() + at + 4, file.begin() + at + 8) == "eXIf")
                     exif.assign(file.begin() + at + 8, file.begin() + at + 8 + length);
                 at += 12 + length;
             }
             // An eXIf chunk starts directly with the TIFF header, while a raw EXIF profile has
             // the "Exif" mark and two zero bytes before it, as in a JPEG segment.
             exif.insert(exif.begin(), {'E', 'x', 'i', 'f', 0, 0});
             // The file is built anew from the pixels, so the eXIf chunk is gone and the tags can
             // only come from the text profiles.
             test::WriteFile(path, test::PngWithChunks(picture, {test::PngTextChunk("Raw profile type exif", test::RawProfileText("exif", exif), true),
                                                      test::PngTextChunk("Raw profile type iptc", test::RawProfileText("iptc", test::IptcDatasets()), true)}));
             return std::pair{40, 30};
         },
         [&] {
             auto expected = kCamera;
             expected.insert({{"IPTC:Caption-Abstract", "Boats at dawn"}, {"IPTC:By-line", "Grace"}});
             return expected;
         }()},
        {"PNG with text: title, author, description, copyright, creation time",
         [=](const std::string& path) {
             // Plain PNG text is Latin-1 and international text UTF-8. The title's single byte E2
             // must therefore arrive as C3 A2, while the description's dash is UTF-8 already and
             // stays as it is. The creation time changes from its mail-style form to an XMP date.
             test::WriteFile(path, test::PngWithChunks(picture, {test::PngTextChunk("Title", "Le ch\xe2teau"), test::PngTextChunk("Author", "Grace"),
                                                      test::PngInternationalTextChunk("Description", "Morning \xe2\x80\x94 fog", true),
                                                      test::PngTextChunk("Copyright", "Grace 1999", true),
                                                      test::PngTextChunk("Creation Time", "Mon, 14 Dec 2026 13:18:35 +0000"),
                                                      test::PngTextChunk("Software", "not carried")}));
             return std::pair{40, 30};
         },
         {{"XMP-dc:Title", "Le ch\xc3\xa2teau"}, {"XMP-dc:Creator", "Grace"}, {"XMP-dc:Description", "Morning \xe2\x80\x94 fog"},
          {"XMP-dc:Rights", "Grace 1999"}, {"XMP-xmp:CreateDate", "2026:12:14 13:18:35"}}},
    };
}

// Holds no state; it only gives the test its Path parameter.
class Carried : public testing::TestWithParam<Path> {};

// Each source is written, converted along the path under test and read back twice: by exiftool for
// the tags, and by ReadJpeg for the size of the pixels. The sources share one folder, each
// overwriting the files of the one before.
TEST_P(Carried, EverySourceKeepsWhatItSaysAboutItself)
{
    if (!have_exiftool())
        GTEST_SKIP() << "exiftool is not installed";
    test::TempFolder folder;
    for (const Source& source : sources()) {
        SCOPED_TRACE(source.name);
        // The extension comes from the first three letters of the case's name, so a new TIFF case
        // must have a name that starts with "TIF".
        const std::string input = folder / (std::string(source.name).substr(0, 3) == "TIF" ? "in.tif" : "in.png");
        auto [width, height] = source.write(input);
        // A failed ASSERT inside write only left exiftool_write; without this the test would go on
        // with a source that lacks its tags.
        if (HasFatalFailure())
            return;
        const std::string output = folder / "out.jpg";
        const auto picture = convert(input, output, GetParam());
        EXPECT_TRUE(picture->Metadata()->left_out.empty());
        const auto tags = exiftool_read(output);
        auto expected = source.expected;
        // The size and the expected tags are local copies, so the change holds for this run only:
        // 40 by 30 becomes 30 by 40, and orientation 6 becomes 1.
        if (source.turned_by_the_window && GetParam() == Path::kWindow) {
            std::swap(width, height);
            expected["IFD0:Orientation"] = "1";
        }
        for (const auto& [tag, value] : expected) {
            // Stops before at(), which would throw for a missing tag.
            ASSERT_TRUE(tags.contains(tag)) << tag;
            EXPECT_EQ(tags.at(tag), value) << tag;
        }
        for (const std::string& tag : source.absent)
            EXPECT_FALSE(tags.contains(tag)) << tag;
        EXPECT_FALSE(tags.contains("IFD1:ThumbnailOffset")) << "a thumbnail of the source would be stale";
        const auto jpeg = test::ReadJpeg(output);
        ASSERT_TRUE(jpeg.ok);
        EXPECT_EQ(jpeg.width, width);
        EXPECT_EQ(jpeg.height, height);
        // exiftool's own reading of the JPEG's width, beside the decoder's above.
        EXPECT_EQ(tags.at("File:ImageWidth"), std::to_string(width));
    }
}

// The last argument names the two runs; GoogleTest allows only letters, digits and underscores in
// such names.
INSTANTIATE_TEST_SUITE_P(Metadata, Carried, testing::Values(Path::kWindow, Path::kConverter),
                         [](const testing::TestParamInfo<Path>& param) { return param.param == Path::kWindow ? "Window" : "Converter"; });

// Files built byte by byte (the fuzzer's seeds): a TIFF's own directories, a maker's note whose
// pointers would point to nothing once moved, XMP and IPTC in TIFF tags, PNG's raw profiles.
TEST(Metadata, HandBuiltFilesOfEveryKind)
{
    if (!have_exiftool())
        GTEST_SKIP() << "exiftool is not installed";
    test::TempFolder folder;
    // Which tags are expected below is decided by how each path ends, so the names this function
    // gives its files matter. A file that is neither ".tiff" nor "text.png" is checked for the
    // camera's tags and orientation 6 only.
    const auto paths = test::WriteMetadataVariants(folder.path());
    // A TIFF's pixels are turned upright, so its JPEG's orientation is 1; a PNG's are not.
    const std::map<std::string, std::string> camera{
        {"IFD0:Make", "Canon"}, {"IFD0:Model", "EOS 5D"}, {"ExifIFD:ExposureTime", "0.004"},
        {"ExifIFD:DateTimeOriginal", "2024:05:06 07:08:09"}, {"GPS:GPSLatitude", "48.8583"}, {"IFD0:Copyright", "Ada 2024"}};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const auto picture = convert(path, folder / "out.jpg", Path::kConverter);
        EXPECT_TRUE(picture->Metadata()->left_out.empty());
        const auto tags = exiftool_read(folder / "out.jpg");
        auto expected = camera;
        expected["IFD0:Orientation"] = path.ends_with(".tiff") ? "1" : "6";
        if (path.ends_with(".tiff"))
            expected.insert({{"XMP-dc:Title", "Tower"}, {"XMP-tiff:Orientation", "1"}, {"IPTC:Caption-Abstract", "Boats at dawn"},
                             {"ExifIFD:ExifImageWidth", "2"}});
        else if (path.ends_with("text.png"))
            expected.insert({{"XMP-dc:Title", "Tower"}, {"XMP-tiff:Orientation", "6"}, {"IPTC:By-line", "Grace"},
                             {"XMP-xmp:CreateDate", "2026:12:14 13:18:35"}, {"ExifIFD:ExifImageWidth", "9"}});
        // A missing tag compares as "(none)", so it fails with its name, and the remaining tags
        // are still checked.
        for (const auto& [tag, value] : expected)
            EXPECT_EQ(tags.contains(tag) ? tags.at(tag) : "(none)", value) << tag;
        const auto jpeg = test::ReadFile(folder / "out.jpg");
        // Sought as raw bytes in the whole JPEG, so the answer does not depend on exiftool
        // understanding the note.
        const std::string note = "Maker note here!";
        EXPECT_EQ(std::search(jpeg.begin(), jpeg.end(), note.begin(), note.end()) != jpeg.end(), !path.ends_with(".tiff"))
            << "a TIFF's maker's note is left out, an EXIF block's kept";
    }
}

// What exiv2 would change on its way through is kept as the source has it: a namespace whose name
// ends in neither "/" nor "#"; a sound XMP packet beside a text that is not UTF-8 (only the text
// is left out, and said); no thumbnail of the source's, in XMP as in EXIF; and a GPS position
// whose directory a TIFF points to from its EXIF directory.
TEST(Metadata, KeptAsTheSourceHasIt)
{
    if (!have_exiftool())
        GTEST_SKIP() << "exiftool is not installed";
    test::TempFolder folder;
    const test::Rgba picture = test::Gradient(9, 7);
    const std::string packet =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/' xmlns:ours='http://example.com/ns' "
        "xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmlns:xmpGImg='http://ns.adobe.com/xap/1.0/g/img/'>"
        "<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Tower</rdf:li></rdf:Alt></dc:title><ours:Shelf>B12</ours:Shelf>"
        "<xmp:Thumbnails><rdf:Alt><rdf:li rdf:parseType='Resource'><xmpGImg:format>JPEG</xmpGImg:format>"
        "<xmpGImg:image>/9j/4AAQSkZJRgABAQAAAQABAAD/2Q==</xmpGImg:image></rdf:li></rdf:Alt></xmp:Thumbnails>"
        "</rdf:Description></rdf:RDF></x:xmpmeta>";
    // The literal is split after \xe2 because "c" and "e" are hexadecimal digits and would be read
    // as part of the escape. In UTF-8 the byte E2 must be followed by continuation bytes; "c" is
    // none, so the text is damaged.
    test::WriteFile(folder / "in.png", test::PngWithChunks(picture, {test::PngInternationalTextChunk("XML:com.adobe.xmp", packet, false),
                                                                     test::PngInternationalTextChunk("Author", "Gr\xe2" "ce", false)}));
    const auto converted = convert(folder / "in.png", folder / "out.jpg", Path::kConverter);
    ASSERT_TRUE(converted->Metadata());
    // Exactly one entry, so dropping the thumbnail from the XMP is not reported as a loss. Being
    // an ASSERT, it also guards the [0] below.
    ASSERT_EQ(converted->Metadata()->left_out.size(), 1u);
    EXPECT_EQ(converted->Metadata()->left_out[0].kind, "PNG text");
    EXPECT_TRUE(converted->Metadata()->left_out[0].damaged);
    const auto jpeg = test::ReadFile(folder / "out.jpg");
    const std::string text(jpeg.begin(), jpeg.end());
    // The source packet has its attributes in single quotes and the JPEG's has them in double
    // quotes: the XMP is written out anew, not copied, and the search has to match the new form.
    EXPECT_NE(text.find("xmlns:ours=\"http://example.com/ns\""), std::string::npos) << "the namespace was renamed";
    EXPECT_EQ(text.find("Thumbnails"), std::string::npos) << "the source's thumbnail was carried in XMP";
    auto tags = exiftool_read(folder / "out.jpg");
    EXPECT_EQ(tags.contains("XMP-dc:Title") ? tags.at("XMP-dc:Title") : "(none)", "Tower");

    auto directories = test::CameraDirectories();
    // Tag 34853 points to the GPS directory. The field is copied into the EXIF directory before it
    // is erased from the first, and the loop ends at once because erasing makes the iterator
    // invalid.
    for (auto it = directories[0].begin(); it != directories[0].end(); ++it)
        if (it->tag == 34853) {
            directories[1].push_back(*it);
            directories[0].erase(it);
            break;
        }
    // The camera's directories have no pixels, so these fields add them: 2 by 2, one 8-bit grey
    // sample each, in a single strip of 2 rows. That makes 4 bytes, the four given to
    // TiffStructure, found at offset 8, just after the header.
    for (const test::TiffField& field : {test::TiffField{256, 3, 1, {2, 0}}, test::TiffField{257, 3, 1, {2, 0}},
                                         test::TiffField{258, 3, 1, {8, 0}}, test::TiffField{262, 3, 1, {1, 0}},
                                         test::TiffField{273, 4, 1, {8, 0, 0, 0}}, test::TiffField{277, 3, 1, {1, 0}},
                                         test::TiffField{278, 3, 1, {2, 0}}, test::TiffField{279, 4, 1, {4, 0, 0, 0}}})
        directories[0].push_back(field);
    test::WriteFile(folder / "in.tif", test::TiffStructure(directories, {0x10, 0x80, 0xC0, 0xF0}));
    // Shows that exiftool follows the pointer in its unusual place; otherwise a missing position
    // in the JPEG would say nothing about the conversion.
    ASSERT_TRUE(exiftool_read(folder / "in.tif").contains("GPS:GPSLatitude")) << "the source holds the position";
    convert(folder / "in.tif", folder / "out.jpg", Path::kConverter);
    tags = exiftool_read(folder / "out.jpg");
    EXPECT_EQ(tags.contains("GPS:GPSLatitude") ? tags.at("GPS:GPSLatitude") : "(none)", "48.8583");
    // tags is not const because operator[] is used for the message.
    EXPECT_FALSE(tags.contains("ExifTool:Warning")) << tags["ExifTool:Warning"];
}

TEST(Metadata, PictureWithoutMetadataHasNone)
{
    test::TempFolder folder;
    test::WritePng(folder / "plain.png", test::Gradient(8, 8));
    // The pointer itself is null, not an empty record, which is why other tests check Metadata()
    // before they look at left_out.
    EXPECT_EQ(engine::FileReference(folder / "plain.png").OpenAsPicture()->Metadata(), nullptr);
}

// Hostile metadata: the picture still converts, and what cannot be read is left out and said.
TEST(Metadata, HostileMetadataIsLeftOutAndThePixelsAreWritten)
{
    const test::Rgba picture = test::Gradient(16, 12);
    // 60 × 1048576 spaces, which compress to a small chunk. The case expects the XMP left out with
    // damaged false: it is refused for its size, not for an error in it.
    const std::string big_xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>" + std::string(60u << 20, ' ') + "</x:xmpmeta>";
    auto iptc_cut_short = test::IptcDatasets();
    // A dataset that announces 200 bytes and has four. The sound ones before it are still expected
    // in the JPEG, and nothing is reported as left out.
    iptc_cut_short.insert(iptc_cut_short.end(), {0x1C, 2, 105, 0, 200, 'H', 'e', 'a', 'd'});
    // left_out is compared whole, in order, and kept only where exiftool is there to read it. In
    // the first case the EXIF pointer, tag 34665, has the value 8, the offset of the very
    // directory it stands in; following it without a check would never end.
    const struct {
        const char* name;
        std::vector<std::vector<std::uint8_t>> chunks;
        std::vector<std::pair<std::string, bool>> left_out; // kind, damaged
        std::map<std::string, std::string> kept = {};
    } cases[] = {
        {"an EXIF directory that points to itself",
         {test::PngChunk("eXIf", exif_structure({{271, 2, 4, 0x00636241}, {34665, 4, 1, 8}}))},
         {},
         {{"IFD0:Make", "Abc"}}},
        {"counts beyond the file",
         {test::PngChunk("eXIf", exif_structure({{271, 2, 0x7FFFFFFF, 20}, {272, 2, 4, 0x00636241}, {33432, 5, 0x40000000, 8}}))},
         {},
         {{"IFD0:Model", "Abc"}}},
        {"an EXIF of nothing but damage", {test::PngChunk("eXIf", bytes("II*\0\xff\xff\xff\xff"))}, {{"EXIF", true}}},
        {"a 60 MB XMP packet, compressed", {test::PngInternationalTextChunk("XML:com.adobe.xmp", big_xmp, true)}, {{"XMP", false}}},
        {"an XMP that is not XML", {test::PngInternationalTextChunk("XML:com.adobe.xmp", "<x:xmpmeta><<<", false)}, {{"XMP", true}}},
        {"an IPTC block cut short",
         {test::PngTextChunk("Raw profile type iptc", test::RawProfileText("iptc", iptc_cut_short))},
         {},
         {{"IPTC:Caption-Abstract", "Boats at dawn"}}},
        {"a raw profile shorter than it says",
         {test::PngTextChunk("Raw profile type exif", "\nexif\n  5000\n45786966000049492a00")},
         {{"EXIF", true}}},
        {"a text chunk whose check value is wrong", {[] {
             // The chunk's last byte belongs to its check value, so one flipped bit spoils that
             // and leaves the text intact. Such a chunk is passed over without an entry in
             // left_out.
             auto chunk = test::PngTextChunk("Title", "never read");
             chunk.back() ^= 1;
             return chunk;
         }()},
         {}},
    };
    test::TempFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::WriteFile(folder / "in.png", test::PngWithChunks(picture, c.chunks));
        engine::PicturePtr result;
        ASSERT_NO_THROW(result = convert(folder / "in.png", folder / "out.jpg", Path::kConverter));
        const auto jpeg = test::ReadJpeg(folder / "out.jpg");
        ASSERT_TRUE(jpeg.ok);
        EXPECT_EQ(jpeg.width, 16);
        std::vector<std::pair<std::string, bool>> left_out;
        // With no metadata at all the pointer may be null, which counts as nothing left out.
        if (result->Metadata())
            for (const auto& left : result->Metadata()->left_out)
                left_out.emplace_back(left.kind, left.damaged);
        EXPECT_EQ(left_out, c.left_out);
        if (have_exiftool()) {
            const auto tags = exiftool_read(folder / "out.jpg");
            for (const auto& [tag, value] : c.kept)
                EXPECT_EQ(tags.contains(tag) ? tags.at(tag) : "(none)", value) << tag;
        }
    }
}

// A TIFF whose EXIF directory is its first directory again, whose GPS directory lies beyond the
// file, and whose entries claim more than the file holds: the pixels are written, with what can
// be read.
TEST(Metadata, TiffDirectoriesPointingAnywhere)
{
    // Splits the value into four bytes, lowest first, as they lie in a little-endian entry: 2
    // gives 02 00 00 00, which reads as 2 both as a 16-bit and as a 32-bit number.
    const auto raw = [](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        return test::TiffField{tag, type, count, {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16), std::uint8_t(value >> 24)}};
    };
    // The first eight fields describe a sound picture of 2 by 2 grey pixels, so any failure to
    // convert comes from the entries after them.
    std::vector<test::TiffField> first{raw(256, 3, 1, 2), raw(257, 3, 1, 2), raw(258, 3, 1, 8), raw(262, 3, 1, 1),
                                      raw(273, 4, 1, 8), raw(277, 3, 1, 1), raw(278, 3, 1, 2), raw(279, 4, 1, 4),
                                      raw(271, 2, 4, 0x00636241),           // Make "Abc", inline
                                      raw(272, 2, 0x7FFFFFFF, 20),          // Model: more than the file
                                      raw(33432, 5, 0x40000000, 8),         // Copyright: rationals beyond it
                                      raw(700, 1, 0xFFFFFFF0, 8),           // XMP: near 4 GiB
                                      raw(34853, 4, 1, 0x7FFFFFF0),         // GPS: beyond the file
                                      {34665, 4, 1, {}, 0}};                // EXIF: the first directory again
    test::TempFolder folder;
    test::WriteFile(folder / "in.tif", test::TiffStructure({first}, {0x10, 0x80, 0xC0, 0xF0}));
    engine::PicturePtr picture;
    ASSERT_NO_THROW(picture = convert(folder / "in.tif", folder / "out.jpg", Path::kConverter));
    EXPECT_EQ(test::ReadJpeg(folder / "out.jpg").width, 2);
    ASSERT_TRUE(picture->Metadata());
    ASSERT_EQ(picture->Metadata()->left_out.size(), 1u);
    EXPECT_EQ(picture->Metadata()->left_out[0].kind, "XMP");
    // The size the tag claims, not a number of bytes read.
    EXPECT_EQ(picture->Metadata()->left_out[0].bytes, 0xFFFFFFF0u);
    if (have_exiftool()) {
        const auto tags = exiftool_read(folder / "out.jpg");
        EXPECT_EQ(tags.contains("IFD0:Make") ? tags.at("IFD0:Make") : "(none)", "Abc");
        EXPECT_FALSE(tags.contains("IFD0:Model"));
    }
}

// A TIFF whose XMP tag claims more bytes than the file holds, and 60 MB: the pixels open, the
// XMP is left out unread.
TEST(Metadata, TiffTagsClaimingMoreThanTheFileAreLeftOut)
{
    test::TempFolder folder;
    const std::string path = folder / "in.tif";
    test::WriteTiff(path, test::Gradient(16, 12), {});
    // Supplies the XMP entry that is altered below. Without exiftool there is none, found stays
    // false and the test is skipped.
    if (have_exiftool())
        exiftool_write(path, "-XMP-dc:Title=Tower");
    auto file = test::ReadFile(path);
    // Find the XMP entry (tag 700) in IFD0 and make its count huge.
    const std::uint32_t ifd = file[4] | file[5] << 8 | file[6] << 16 | file[7] << 24;
    const unsigned count = file[ifd] | file[ifd + 1] << 8;
    bool found = false;
    for (unsigned i = 0; i < count; ++i) {
        // Entries follow the 2-byte count, 12 bytes each: tag at 0, type at 2, count at 4, value
        // or offset at 8. The fourth, with i = 3, starts at ifd + 38.
        std::uint8_t* entry = &file[ifd + 2 + i * 12];
        if ((entry[0] | entry[1] << 8) == 700) {
            const std::uint32_t claimed = 60u << 20;
            // Only the count changes; the file keeps its small size, so the claim of 62914560
            // bytes reaches far past its end.
            std::memcpy(entry + 4, &claimed, 4);
            found = true;
        }
    }
    if (!found)
        GTEST_SKIP() << "exiftool is not installed";
    test::WriteFile(path, file);
    const auto picture = convert(path, folder / "out.jpg", Path::kConverter);
    ASSERT_TRUE(picture->Metadata());
    ASSERT_EQ(picture->Metadata()->left_out.size(), 1u);
    EXPECT_EQ(picture->Metadata()->left_out[0].kind, "XMP");
    EXPECT_EQ(picture->Metadata()->left_out[0].bytes, 60u << 20);
    EXPECT_TRUE(test::ReadJpeg(folder / "out.jpg").ok);
}

} // namespace
