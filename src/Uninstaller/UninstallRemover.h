#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvia::uninstaller {

// The programs the removal may run, by argv and never through a shell, and the probe that
// decides whether the user may remove the application's folder without elevation.
struct RemovalTools {
    std::string elevationProgram = "pkexec";
    std::string packageQueryProgram = "dpkg-query";
    std::function<bool(const std::filesystem::path&)> userMayRemove;  // the default probe when empty
};

// Runs a program by argv with its input from /dev/null and waits for it; its exit status (-1 when it could not start, 128 +
// signal when killed) and, when asked, its standard output (its errors are then discarded).
int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

// Removes a folder tree without following symbolic links and without crossing into another
// file system mounted inside it; a missing item counts as removed.
bool removeTree(const std::filesystem::path& path, std::string* error);

// The three removal steps; failures are written to the system log.
class UninstallRemover {
public:
    explicit UninstallRemover(RemovalTools tools = {});

    // A folder that a Debian package owns is handed to the package manager; one the user may
    // remove is removed directly; else, or when that fails, the elevation program removes it.
    // "SCRIPT: %@" logs the argv run. False when the removal failed or was refused.
    bool deleteApplication(const std::filesystem::path& application);
    // A missing item is skipped silently; a failure is logged and the removal carries on.
    void deleteData(const std::filesystem::path& dataDirectory);
    void deletePreferencesFile(const std::filesystem::path& preferencesFile);

    // The packages whose files include exactly this path.
    std::vector<std::string> owningPackages(const std::filesystem::path& path) const;

private:
    bool runLogged(const std::vector<std::string>& argv);

    RemovalTools tools_;
};

}  // namespace quorvia::uninstaller
