#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quorvia {

class DAOGeneral;
class DAOTenant;
class DBNode;
class DBFile;

// What the drive reads of the rest of the application. Every member has a default that asks
// the service registry; tests and the application may replace any of them before mounting.
struct DriveEnvironment {
    std::function<std::shared_ptr<DAOGeneral>()> generalDao;
    // The data-access objects of a tenant store on its main context; none for an unknown tenant.
    std::function<std::shared_ptr<DAOTenant>(const std::string& tenantID)> tenantDao;
    // Root of the local content cache.
    std::function<std::filesystem::path()> downloadDirectory;
    // The user's tenants fetched again from the server; not waited for.
    std::function<void()> retrieveTenants;
    std::function<bool()> isLogoutInProcess;
    std::function<bool()> reindexInProgress;
    // The application quits (the drive was unmounted from outside).
    std::function<void()> terminate;
    // Every document listed, placeholders included.
    std::function<bool()> cloudViewEnabled;

    static DriveEnvironment fromRegistry();
};

// Rules of the mirror that the drive applies to its records.
namespace DriveRules {
// Shown on the drive: cloud view on, chosen for offline use (or mixed), below a chosen
// container, or a root container of a tenant synced as a whole.
bool isVisible(const DBNode& node, bool cloudView, bool tenantSynced);
// The local data file of a file record inside the content cache.
std::filesystem::path dataFilePath(const DBFile& file, const std::filesystem::path& downloads);
// A record that must not be handed out any more (deleted, or its store released).
bool isGone(const DBNode* node);
}  // namespace DriveRules

}  // namespace quorvia
