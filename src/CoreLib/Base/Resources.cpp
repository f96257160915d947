#include "CoreLib/Base/Resources.h"

#include "CoreLib/Base/Constants.h"

#include <cstdlib>
#include <system_error>

namespace quorvia {

std::filesystem::path resourcesDirectory()
{
    if (const char* overridden = std::getenv(kEnvResourcesDirectory); overridden && *overridden)
        return overridden;
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const auto folder = executable.parent_path();
        // Installed: <prefix>/bin/quorvia beside <prefix>/share/<app-id>.
        if (auto installed = folder.parent_path() / "share" / kAppID; std::filesystem::is_directory(installed, error))
            return installed;
        // The build tree: the build puts a link to the source's resources beside the program.
        if (auto built = folder / kAppID; std::filesystem::is_directory(built, error))
            return built;
    }
    return std::filesystem::path("/usr/share") / kAppID;
}

}  // namespace quorvia
