#pragma once

#include "CoreLib/Base/Services/MountPathService.h"
#include "CoreLib/Base/Services/PopoverService.h"
#include "Platform/Reachability.h"
#include "Platform/Value.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class ServiceRegistry;

// Where everything the application stores lives, its versions and user agent, the language of
// server texts, the reachability monitor and a few process-wide flags. Paths follow the XDG
// base directories: the data directory is $XDG_DATA_HOME/<app-id>/ (0700). Thread-safe.
class Context {
public:
    explicit Context(ServiceRegistry& registry);
    ~Context();

    // Locations. The data directory and tenant folders are created when asked for (0700);
    // nothing when they cannot be.
    std::optional<std::filesystem::path> dataDirectoryURL();
    // Only for a tenant identifier that is one safe path component.
    std::optional<std::filesystem::path> dataDirectoryURLForTenant(const std::string& tenantID);
    std::optional<std::filesystem::path> reindexDataDirectoryURLForTenant(const std::string& tenantID);
    std::optional<std::filesystem::path> downloadDirectoryURL();
    std::optional<std::filesystem::path> previewsDirectoryURL();
    std::optional<std::filesystem::path> logsDirectoryURL();
    std::optional<std::filesystem::path> exeCommandsPath();
    void clearPathsCache();

    // Outside the data directory (which a logout deletes).
    std::filesystem::path preferencesPath() const;
    std::filesystem::path singleInstanceLockPath() const;
    std::filesystem::path updatesDirectoryURL() const;
    std::filesystem::path homeDirectory() const;
    // Where bytes the service has not got are set aside when nothing on the drive can keep them:
    // a plain folder of the home folder, beside the drive (0700).
    std::filesystem::path keptFilesDirectory() const;
    // A new folder "<UTC time> <label>" in it, both private to the person (0700); none when it
    // cannot be made.
    std::optional<std::filesystem::path> makeKeptFilesFolder(const std::string& label) const;
    static std::filesystem::path userHomeDirectory();
    // Where the user defaults live; needed before the context exists.
    static std::filesystem::path standardPreferencesPath();

    std::string mountPath();
    void setMountPath(const std::string& path);
    std::optional<std::string> mountDirectoryForTenant(const std::string& tenantID);

    std::string appVersion() const;
    std::string appBuild() const;
    std::string versionString() const;
    std::string appNameAndVersion();
    std::string userAgent() const;
    std::string supportedLanguage() const;
    static std::string supportedLanguage(const std::vector<std::string>& preferredLanguages);

    bool isUserLoggedIn();

    // The status item and the mount-path check, made by the registry on first use.
    std::shared_ptr<PopoverService> popoverManager();
    std::shared_ptr<MountPathService> mountPathCollisionHandler();
    // Whether the drive lists every item, placeholders included; no without a drive.
    bool cloudViewEnabled();

    // Made on first read for the configuration's host; posts
    // kNetworkReachabilityChangedNotification on the main thread at every change.
    std::shared_ptr<Reachability> reachability();
    void setReachability(std::shared_ptr<Reachability> reachability);

    bool disableLogsAnonymization() const;
    void setDisableLogsAnonymization(bool disabled);
    bool reindexInProgress() const { return reindexInProgress_.load(); }
    void setReindexInProgress(bool inProgress) { reindexInProgress_.store(inProgress); }
    std::optional<std::string> reindexTenant() const;
    void setReindexTenant(std::optional<std::string> tenantID);
    std::optional<ValueList> initialSyncTenants() const;
    void setInitialSyncTenants(std::optional<ValueList> tenants);

private:
    std::filesystem::path dataHome() const;
    std::filesystem::path cacheHome() const;
    std::optional<std::filesystem::path> createDirectory(const std::filesystem::path& path, const char* errorFormat);

    ServiceRegistry& registry_;
    std::atomic<bool> reindexInProgress_{false};
    mutable std::mutex mutex_;  // guards everything below
    std::optional<std::filesystem::path> dataDirectory_;
    std::map<std::string, std::filesystem::path> tenantDirectories_;
    std::optional<std::string> mountPath_;
    std::shared_ptr<Reachability> reachability_;
    std::uint64_t requestFailureObserver_ = 0;  // asks the monitor to probe; 0: none
    std::optional<std::string> reindexTenant_;
    std::optional<ValueList> initialSyncTenants_;
};

}  // namespace quorvia
