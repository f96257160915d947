#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvia::uninstaller {

// Where the uninstaller looks: its resources, its own identifier and the folder the client is
// installed in. Fixed at build time; tests point them elsewhere.
struct UninstallSettings {
    std::filesystem::path resourcesDirectory;
    std::string uninstallerIdentifier;
    std::filesystem::path installRoot;
};

// The three items the uninstaller removes, and the names it shows. Made only from a valid
// resource: nothing outside these items is ever removed.
struct UninstallPlan {
    std::string productName;
    std::string appName;
    // The client's identifier: the uninstaller's own without its last component.
    std::string identifier;
    std::filesystem::path application;
    std::filesystem::path dataDirectory;
    std::filesystem::path preferencesFile;
};

// Not empty, not "." or "..", no "/" and no NUL.
bool isSinglePathComponent(std::string_view name);

// "a.b.c" gives "a.b"; an identifier without a dot gives "".
std::string derivedIdentifier(const std::string& uninstallerIdentifier);

// Reads the "Uninstall" property list of the resources. Nothing, with the reason, when it is
// missing or malformed, or when "appName" or the derived identifier is not a single path component.
std::optional<UninstallPlan> loadUninstallPlan(const UninstallSettings& settings, std::string* problem);

// The settings of this build, with the environment's overrides for tests.
UninstallSettings defaultUninstallSettings(const char* executablePath);

// The client's data directory and preferences file for an identifier ($XDG_DATA_HOME/<id>,
// $XDG_CONFIG_HOME/<id>.plist), and its single-instance lock.
std::filesystem::path dataDirectoryFor(const std::string& identifier);
std::filesystem::path preferencesFileFor(const std::string& identifier);
std::filesystem::path instanceLockFor(const std::string& identifier);

}  // namespace quorvia::uninstaller
