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
        auto installed = executable.parent_path().parent_path() / "share" / kAppID;
        if (std::filesystem::is_directory(installed, error))
            return installed;
    }
    return std::filesystem::path("/usr/share") / kAppID;
}

}  // namespace quorvia
