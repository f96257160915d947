#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvia {

class DAOGeneral;
class DAOTenant;
class DBNode;

// What the drive reads of the rest of the application. Every member has a default that asks
// the service registry; tests and the application may replace any of them before mounting.
struct DriveEnvironment {
    std::function<std::shared_ptr<DAOGeneral>()> generalDao;
    // The data-access objects of a tenant store on its main context; none for an unknown tenant.
    std::function<std::shared_ptr<DAOTenant>(const std::string& tenantID)> tenantDao;
    // The user's tenants fetched again from the server; not waited for.
    std::function<void()> retrieveTenants;
    std::function<bool()> isLogoutInProcess;
    std::function<bool()> reindexInProgress;
    // The application quits (the drive was unmounted from outside).
    std::function<void()> terminate;
    // What the rest of the application does once the drive is mounted, before the command
    // queue starts: the after-mount update steps, then the services that need the drive.
    std::function<void()> afterMount;
    // Every document listed, placeholders included; unset: the drive's cloud-view switch.
    std::function<bool()> cloudViewEnabled;
    // Once "VFS-Queue" exists, before the timelines start: the offline choices recorded for
    // this mount are applied again, or unfinished offline syncs resumed.
    std::function<void()> initialSync;
    // Once "VFS-Queue" exists, before the command queue starts: the change timelines of the
    // tenants with something synced start, of every tenant when the cloud view is on.
    std::function<void(bool cloudView)> startTimelines;

    // A short text for the user about one of their files (a write that failed); any thread.
    std::function<void(const std::string& text)> notifyUser;

    static DriveEnvironment fromRegistry();
};

namespace DriveRules {
// A record that must not be handed out any more (deleted, or its store released).
bool isGone(const DBNode* node);
}  // namespace DriveRules

}  // namespace quorvia
