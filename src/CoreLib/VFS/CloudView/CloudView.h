#pragma once

#include "Platform/Value.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>

namespace quorvia {

class DBIFolder;
class OpenFileHandler;
class VFS;
struct Notification;

// Minimum time in seconds between two fetches of the same tenant's roots or container's content.
inline constexpr double kCloudViewFetchTimeout = 10.0;

// The browsing mode in which every document of a tenant is listed, those without local content
// as placeholders. Fills the mirror on demand when a listing finds a container not yet fetched,
// and refreshes the desktop's view of it when the answer is stored. Main thread, except
// `enabled`.
class CloudView {
public:
    explicit CloudView(VFS& vfs);
    ~CloudView();
    CloudView(const CloudView&) = delete;
    CloudView& operator=(const CloudView&) = delete;

    bool enabled() const { return enabled_.load(); }
    // Persists the switch; on: starts every tenant's timeline and observes the fetch results.
    void setEnabled(bool enabled);

    void registerNotifications();
    void deregisterNotifications();
    bool registeredForNotifications() const { return registeredForNotifications_; }

    // At most once per kCloudViewFetchTimeout for the same tenant or container; not waited for.
    void fetchRootIFoldersForTenant(const std::string& tenantID);
    void fetchContentFor(const std::shared_ptr<DBIFolder>& container);

    OpenFileHandler& openFileHandler() { return *openFileHandler_; }
    // Time (main-queue seconds) of the last fetch per tenant, and per container's object id.
    const std::map<std::string, double>& collectionFetches() const { return collectionFetches_; }
    const std::map<std::string, double>& fetchRegistry() const { return fetchRegistry_; }

private:
    void didRetrieveIRootFolders(const Notification& notification);
    void didRetrieveFolders(const Notification& notification);
    void didRetrieveDocuments(const Notification& notification);
    static bool throttled(std::map<std::string, double>& fetches, const std::string& key);

    VFS& vfs_;
    std::atomic<bool> enabled_{false};
    bool registeredForNotifications_ = false;
    std::unique_ptr<OpenFileHandler> openFileHandler_;
    std::map<std::string, double> collectionFetches_;
    std::map<std::string, double> fetchRegistry_;
};

}  // namespace quorvia
