#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quorvia {

// Settles the folder the drive mounts on: a folder that does not exist or is empty is used, a
// stale drive left by a killed run is detached first, and an occupied folder makes the user
// name another folder in the home folder or quit. The chosen folder exists, empty and ours
// (0700), when `succeeded` runs. Nothing is ever removed but an empty folder (rmdir). A folder
// inside the data directory, or holding it, is refused like an occupied one: the drive's own
// work in the data directory would otherwise call into the drive and wait for itself.
//
// Runs on the main thread; the alerts return before the user answers.
class MountPathResolver {
public:
    // The typed folder name, or nothing when the user cancelled.
    using NameHandler = std::function<void(std::optional<std::string> typedName)>;

    struct Seams {
        // The occupied-folder alert, naming the folder; its text field gives another name.
        std::function<void(const std::string& folderName, NameHandler handler)> showCollisionAlert;
        // The invalid-name alert, asking again.
        std::function<void(NameHandler handler)> showInputAlert;
        // The folder is settled (collisionSuccessForPath).
        std::function<void(const std::string& path)> succeeded;
        // The user gave up: the application quits (collisionFailure).
        std::function<void()> failed;
    };

    // The resolver must outlive the alerts it shows.
    MountPathResolver(std::string homeDirectory, std::string dataDirectory, Seams seams);

    void checkCollisionForMountPath(const std::string& path);
    void processCollisionAlertInput(const std::string& name);

private:
    enum class FolderState { Absent, Empty, Occupied, Stale, Unreadable };
    static FolderState stateOfFolder(const std::string& path);
    bool overlapsDataDirectory(const std::string& path) const;

    void showCollisionAlertForFolder(const std::string& path);
    void showInputAlert();
    void collisionSuccessForPath(const std::string& path);
    void answerAlert(const std::optional<std::string>& typedName);

    std::string homeDirectory_;
    std::string dataDirectory_;
    Seams seams_;
};

}  // namespace quorvia
