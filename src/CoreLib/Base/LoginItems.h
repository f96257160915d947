#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvia {

// Launching at login through the desktop's autostart folder:
// $XDG_CONFIG_HOME/autostart/<app-id>.desktop starting the installed program.
class LoginItems {
public:
    // Read from the environment at each call.
    static LoginItems userLoginItems();

    // The installed program to start at login: the running one when it is installed (its
    // prefix holds the application's resources), else the first installed one on the search
    // path; none when there is none, as when a build folder's program runs on a machine
    // where nothing is installed. A build folder may be gone by the next login.
    static std::optional<std::filesystem::path> installedProgram(const std::filesystem::path& running,
                                                                 const std::string& searchPath);

    LoginItems(std::filesystem::path autostartDirectory, std::filesystem::path executable);

    bool currentAppLaunchesAtStartup() const;
    void setCurrentAppLaunchesAtStartup(bool launches);

    std::filesystem::path entryPath() const;
    const std::filesystem::path& executable() const { return executable_; }

private:
    std::filesystem::path autostartDirectory_;
    std::filesystem::path executable_;
};

}  // namespace quorvia
