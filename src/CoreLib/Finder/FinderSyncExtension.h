#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvia {

// The argument list that restarts the user's file manager; absent or empty: none.
inline constexpr const char* kSettingsFileManagerRestartCommand = "FileManagerRestartCommand";

// Ends the file-manager extension's processes (at quit, and to restart it) and restarts the file
// manager when asked. The extension's processes are those owning its bus name, of this user only;
// the file manager is restarted by the command the user configured, never killed by name.
class FinderSyncExtension {
public:
    // The processes owning the extension's bus name.
    using ProcessLister = std::function<std::vector<pid_t>()>;

    // After every mount, when the user asked for it ("RelaunchFinderOnLaunch").
    static void restartIfNeeded(const ProcessLister& processes);
    // Ends the extension, then half a second later runs the configured file-manager restart.
    static void restart(const ProcessLister& processes);
    static void terminate(const ProcessLister& processes);

    // The configured file-manager restart command ("FileManagerRestartCommand"), an argument list.
    static std::vector<std::string> restartCommand();
};

}  // namespace quorvia
