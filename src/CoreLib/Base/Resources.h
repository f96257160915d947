#pragma once

#include <filesystem>

namespace quorvia {

// Where an install puts the resources of the program at `program` (<prefix>/bin/quorvia):
// <prefix>/share/quorvia/. Never <prefix>/share/<app-id>/, which with a prefix in the home
// (~/.local) is the data directory a log out removes.
std::filesystem::path installedResourcesDirectory(const std::filesystem::path& program);

// The folder of the application's resources (property lists, string tables, icons):
// the environment setting QUORVIA_RESOURCES_DIR when set (tests, the demo), else the installed
// folder of the running program, else <app-id>/ beside the executable (the build tree links the
// source's resources there), else /usr/share/quorvia/.
std::filesystem::path resourcesDirectory();

}  // namespace quorvia
