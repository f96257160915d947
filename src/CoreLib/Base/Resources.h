#pragma once

#include <filesystem>

namespace quorvia {

// The folder of the application's resources (property lists, string tables, icons):
// the environment setting QUORVIA_RESOURCES_DIR when set (tests, the build tree), else
// <prefix>/share/<app-id>/ next to the executable, else /usr/share/<app-id>/.
std::filesystem::path resourcesDirectory();

}  // namespace quorvia
