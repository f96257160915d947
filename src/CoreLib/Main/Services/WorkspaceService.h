#pragma once

namespace quorvia {

// The desktop refresh of the drive (`NSWorkspace(QVUtil)`): what the registry calls of it.
class WorkspaceService {
public:
    virtual ~WorkspaceService() = default;
    // Invalidates the drive's root and tells the desktop that the mount folder changed.
    virtual void refreshRootPath() = 0;
};

}  // namespace quorvia
