/*
 * Finds the resource folder at run time, mostly from where the running executable lies, so an
 * install works under different prefixes. The environment setting and the last fallback are
 * returned without checking that they exist.
 */
#include "CoreLib/Base/Resources.h"

#include "CoreLib/Base/Constants.h"

#include <cstdlib>
#include <system_error>

namespace quorvia {

namespace {

constexpr const char* kInstalledResourcesFolder = "quorvia";

}  // namespace

std::filesystem::path installedResourcesDirectory(const std::filesystem::path& program)
{
    // The first parent drops the file name, the second the bin folder: /opt/q/bin/quorvia gives
    // /opt/q/share/quorvia.
    return program.parent_path().parent_path() / "share" / kInstalledResourcesFolder;
}

std::filesystem::path resourcesDirectory()
{
    // A variable set to an empty string counts as unset.
    if (const char* overridden = std::getenv(kEnvResourcesDirectory); overridden && *overridden)
        return overridden;
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        if (auto installed = installedResourcesDirectory(executable); std::filesystem::is_directory(installed, error))
            return installed;
        // The build tree: the build puts a link to the source's resources beside the program.
        if (auto built = executable.parent_path() / kAppID; std::filesystem::is_directory(built, error))
            return built;
    }
    return std::filesystem::path("/usr/share") / kInstalledResourcesFolder;
}

}  // namespace quorvia
