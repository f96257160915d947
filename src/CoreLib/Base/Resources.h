#pragma once

#include <filesystem>

namespace quorvia {

// The folder of the application's resources (property lists, string tables, icons):
// the environment setting QUORVIA_RESOURCES_DIR when set (tests, the demo), else
// <prefix>/share/<app-id>/ for an executable in <prefix>/bin, else <app-id>/ beside the
// executable (the build tree links the source's resources there), else /usr/share/<app-id>/.
std::filesystem::path resourcesDirectory();

}  // namespace quorvia
