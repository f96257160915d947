#pragma once

namespace quorvia {

// What the launch and the popover need of the self-update manager `AppUpdateManager`.
class UpdateManagerService {
public:
    virtual ~UpdateManagerService() = default;
    virtual bool automaticUpdateEnabled() const = 0;
    virtual void checkForUpdate() = 0;
    // Whether the last check found a newer version.
    virtual bool isUpdateAvailable() const { return false; }
    // A check asked for by the user: shows what it found, and its failure when `showError`.
    virtual void checkForUpdateShowingError(bool /*showError*/) {}
    // Removes installers left by an earlier update; runs on a background queue.
    virtual void deleteAnyTemporaryInstallers() = 0;
};

}  // namespace quorvia
