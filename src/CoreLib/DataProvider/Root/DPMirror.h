#pragma once

#include <memory>
#include <optional>
#include <string>

namespace quorvia {

class DAOTenant;
class DataProvider;
class SerialQueue;

// What the read operations reach of the rest of the application for one tenant: its store's
// data-access objects, whether it is synced as a whole, and the drive ("VFS-Queue" and the
// tenant's folder on it) when the drive is mounted.
class DPMirror {
public:
    static std::shared_ptr<DAOTenant> dao(const std::string& tenantID);
    // The tenant's server client, when it is the real one.
    static std::shared_ptr<DataProvider> dataProvider(const std::string& tenantID);
    // Read in a context of its own on the general store, so any thread may ask.
    static bool tenantSynced(const std::string& tenantID);
    // "VFS-Queue" while the drive is mounted; none otherwise, and then nothing is done on the
    // drive (it lists the mirror as it is when it mounts).
    static std::shared_ptr<SerialQueue> driveQueue();
    // The tenant's folder on the drive.
    static std::optional<std::string> mountDirectory(const std::string& tenantID);
    static bool cloudViewEnabled();
    // Asks the desktop to look again at absolute drive paths (empty ones are skipped).
    static void refreshPath(const std::string& path);
};

}  // namespace quorvia
