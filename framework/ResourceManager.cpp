// SPDX-License-Identifier: GPL-3.0-or-later
#include "framework/ResourceManager.h"

#include "engine/front/FileReference.h"
#include "framework/EngineTypes.h"
#include "framework/Runtime.h"

#include <gdk/gdk.h>

#include <algorithm>
#include <filesystem>

namespace fw::ResourceManager {
namespace {

// Empty means that no folder has been set and Folder works out its own, so SetFolder with an empty
// string goes back to that.
std::string& folder_override()
{
    static std::string folder;
    return folder;
}

// A resource that is there but cannot be decoded is as good as none: the program goes on without
// it, and one line on standard error says which file it was and why.
PicturePtr open_resource(const std::filesystem::path& path)
{
    try {
        return Picture::Open(engine::FileReference(path.string()));
    } catch (const Error& error) {
        const std::string folder = path.parent_path().string();
        Runtime::WriteToStandardError(
            Error(error.what(), error.Detail() + " " + engine::Format(engine::Tr("The program goes on without it (in “{0}”)."), {folder})));
        return nullptr;
    }
}

} // namespace

std::string Folder()
{
    if (!folder_override().empty())
        return folder_override();
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        throw Error(engine::Tr("Could not find the program's resources."),
                    engine::Format(engine::Tr("The program's own location is unknown: {0}."), {error.message()}));
    return (executable.parent_path() / "resources").string();
}

void SetFolder(std::string folder) { folder_override() = std::move(folder); }

int DisplayScale()
{
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return 1;
    int scale = 1;
    // With one monitor at scale 1 and another at 2 the answer is 2, so pictures are sharp on the
    // denser one.
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        scale = std::max(scale, gdk_monitor_get_scale_factor(gdk_display_get_monitor(display, i)));
    return scale;
}

PicturePtr GetPicture(const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        throw Error(engine::Tr("Could not read a resource of the program."), engine::Format(engine::Tr("“{0}” is not a resource name."), {name}));
    const std::filesystem::path folder = Folder();
    std::error_code error;
    // On a dense screen, "name@2x.ext" stands in for "name.ext" where the program has one.
    if (DisplayScale() >= 2) {
        const std::filesystem::path plain = name;
        const auto dense = folder / (plain.stem().string() + "@2x" + plain.extension().string());
        if (std::filesystem::exists(dense, error)) {
            if (auto picture = open_resource(dense)) {
                picture->SetPixelScale(2);
                return picture;
            }
        }
    }
    const auto path = folder / name;
    if (!std::filesystem::exists(path, error))
        return nullptr;
    return open_resource(path);
}

} // namespace fw::ResourceManager
