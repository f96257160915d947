#pragma once

namespace quorvia {

// What the launch needs of the self-update manager `AppUpdateManager`.
class UpdateManagerService {
public:
    virtual ~UpdateManagerService() = default;
    virtual bool automaticUpdateEnabled() const = 0;
    virtual void checkForUpdate() = 0;
    // Removes installers left by an earlier update; runs on a background queue.
    virtual void deleteAnyTemporaryInstallers() = 0;
};

}  // namespace quorvia
