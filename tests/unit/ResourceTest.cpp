// SPDX-License-Identifier: GPL-3.0-or-later
// The resource manager and the logo accessor's cache: a picture once found is kept; an empty
// answer is not, so the next call asks again. A damaged resource is answered as a missing one.

#include "engine/core/Error.h"
#include "framework/ResourceManager.h"
#include "tests/support/Pictures.h"
#include "window/jpgicon1.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(ResourceManager, AnswersNothingForAMissingNameAndRefusesNamesOutsideItsFolder)
{
    test::TempFolder folder;
    fw::ResourceManager::SetFolder(folder.path());
    EXPECT_FALSE(fw::ResourceManager::GetPicture("missing.png"));
    EXPECT_THROW(fw::ResourceManager::GetPicture("../secret.png"), engine::Error);
    fw::ResourceManager::SetFolder({});
}

TEST(jpgicon1, KeepsTheFirstPictureFoundAndAsksAgainUntilThen)
{
    test::TempFolder folder;
    fw::ResourceManager::SetFolder(folder.path());
    const fs::path logo = fs::path(folder.path()) / "jpg-icon (1).png";

    // No resource: an empty answer, not kept.
    EXPECT_FALSE(jpgicon1());

    // Undecodable data: an empty answer too, not kept, and one line on standard error naming the file.
    std::ofstream(logo) << "not a picture";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(jpgicon1());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "korvantile: Could not open “jpg-icon (1).png”. It is not a BMP, PNG or TIFF picture. The program goes on "
              "without it (in “" + folder.path() + "”).\n");

    // Now there is a logo: the next call finds it.
    test::WritePng(logo.string(), test::Gradient(140, 140));
    const engine::PicturePtr first = jpgicon1();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Width(), 140);

    // Once found, the same picture comes back without reading the resources again.
    fs::remove(logo);
    EXPECT_EQ(jpgicon1(), first);
    fw::ResourceManager::SetFolder({});
}

} // namespace
