#pragma once

#include <filesystem>
#include <string>

namespace quorvia {

// Launching at login through the desktop's autostart folder:
// $XDG_CONFIG_HOME/autostart/<app-id>.desktop starting this executable.
class LoginItems {
public:
    static LoginItems& userLoginItems();

    LoginItems(std::filesystem::path autostartDirectory, std::filesystem::path executable);

    bool currentAppLaunchesAtStartup() const;
    void setCurrentAppLaunchesAtStartup(bool launches);

    std::filesystem::path entryPath() const;

private:
    std::filesystem::path autostartDirectory_;
    std::filesystem::path executable_;
};

}  // namespace quorvia
