#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quorvia {

// The desktop refresh of the drive (`NSWorkspace(QVUtil)`): asks the file manager to look again
// at folders whose listing changed without a file operation on the drive.
class WorkspaceService {
public:
    virtual ~WorkspaceService() = default;
    // Invalidates the drive's root and tells the desktop that the mount folder changed.
    virtual void refreshRootPath() = 0;
    // Touches each absolute drive path (empty ones skipped) off the main thread, then calls the
    // completion, also off the main thread. Returns at once.
    virtual void refreshPaths(const std::vector<std::string>& /*paths*/, std::function<void()> /*then*/ = nullptr) {}
    // The tenant's folder on the drive; nothing for a tenant without one.
    virtual void refreshTenantPath(const std::string& /*tenantID*/, std::function<void()> /*then*/ = nullptr) {}
    // Opens an absolute path with the desktop's default application, detached; never on the
    // main thread when the path is on the drive.
    virtual void openFile(const std::string& /*path*/) {}

    void refreshPath(const std::string& path)
    {
        if (!path.empty())
            refreshPaths({path});
    }
    void refreshPath(const std::string& path, std::function<void()> then) { refreshPaths({path}, std::move(then)); }
};

}  // namespace quorvia
