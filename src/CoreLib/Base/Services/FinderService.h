#pragma once

#include "Platform/Value.h"

#include <memory>
#include <string>

namespace quorvia {

class DBNode;
class DBTenant;

// What the application core needs of the desktop file manager's channel `AppCommChannel` and of
// the extension's process control.
class FinderService {
public:
    virtual ~FinderService() = default;
    virtual void send(const std::string& message, const UserInfo& data) = 0;
    // Ends the file-manager extension's processes (at quit).
    virtual void terminateExtension() = 0;
    // Ends the extension's processes and has the file manager start again, so that it loads the
    // extension anew (after a mount, or asked for by the user).
    virtual void restartExtension() {}
    // Queue the badge of a node (under its full path) or of a tenant folder for the next batch.
    virtual void updateNode(const std::shared_ptr<DBNode>&) {}
    virtual void updateTenant(const std::shared_ptr<DBTenant>&, int /*status*/) {}
    // Sends every badge again.
    virtual void reloadData() {}
    // Opens a file-manager window on the folder.
    virtual void openFolder(const std::string& /*path*/) {}
    // Asks the extension to reload the items of one folder (an absolute drive path).
    virtual void invalidateContainer(const std::string& /*path*/) {}
    // The drive was mounted at the path (main thread, after the after-mount update steps): the
    // extension is restarted when the user asked for it, the channel starts, and the mount
    // folder becomes a file-manager bookmark again.
    virtual void driveMounted(const std::string& /*mountPath*/) {}
    // The drive at the path was unmounted: its bookmark goes.
    virtual void driveUnmounted(const std::string& /*mountPath*/) {}
};

}  // namespace quorvia
