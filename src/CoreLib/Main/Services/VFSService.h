#pragma once

#include <string>

namespace quorvia {

// What the application core needs of the drive service `VFS`.
class VFSService {
public:
    virtual ~VFSService() = default;
    // Registers for the mount-path notification and mounts there; once at launch.
    virtual void setup() = 0;
    // Stops the command queue (pending commands stay saved) and starts the forced unmount.
    virtual void tearDown() = 0;
    virtual void unmount() = 0;
    virtual bool mounted() const = 0;
    // Removes temporary records of every tenant; at launch when tenants are stored.
    virtual void sanitizeDatabase() = 0;
    // A placeholder opened from the desktop: starts its download; false when the path is not ours.
    virtual bool openFile(const std::string& path) = 0;
    // Forgets every cached path of the path index.
    virtual void resetPathIndex() = 0;
    virtual bool hasConflicts() const = 0;
};

}  // namespace quorvia
