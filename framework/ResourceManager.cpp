#include "framework/ResourceManager.h"

#include "framework/Error.h"
#include "framework/PictureDecoder.h"

#include <filesystem>

namespace fw::ResourceManager {
namespace {

std::string& folder_override()
{
    static std::string folder;
    return folder;
}

} // namespace

std::string Folder()
{
    if (!folder_override().empty())
        return folder_override();
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        throw Error("Could not find the program's resources.", "The program's own location is unknown: " + error.message() + ".");
    return (executable.parent_path() / "resources").string();
}

void SetFolder(std::string folder) { folder_override() = std::move(folder); }

PicturePtr GetPicture(const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        throw Error("Could not read a resource of the program.", "“" + name + "” is not a resource name.");
    const auto path = std::filesystem::path(Folder()) / name;
    std::error_code error;
    if (!std::filesystem::exists(path, error))
        return nullptr;
    return DecodePictureFile(path.string());
}

} // namespace fw::ResourceManager
