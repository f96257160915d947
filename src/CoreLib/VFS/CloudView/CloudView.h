#pragma once

#include "Platform/Value.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvia {

class DBIFolder;
class DPAbstract;
class DPDocuments;
class OpenFileHandler;
class VFS;
struct Notification;

// Minimum time in seconds between two fetches of the same tenant's roots or container's content.
inline constexpr double kCloudViewFetchTimeout = 10.0;

// How long a drive call waits for the fetch that makes a never-listed container known.
inline constexpr std::chrono::seconds kCloudFetchWait{10};

// The requests of one cloud-view fetch (a container's sub-folders and documents, or a tenant's
// roots), as a drive call waits for them: made on the main thread, waited for on the drive's
// thread, never on main.
class CloudFetch : public std::enable_shared_from_this<CloudFetch> {
public:
    // MoreArrived: another page of documents is in the mirror (only for a wait that asked).
    enum class Outcome { Arrived, MoreArrived, Failed, TimedOut, Abandoned };
    // `documents` is the search among `requests`, if any.
    static std::shared_ptr<CloudFetch> make(std::vector<std::shared_ptr<DPAbstract>> requests,
                                            std::shared_ptr<DPDocuments> documents);

    // Until every request has ended or, unless `whole`, the others have and the search's first
    // page is in the mirror (later pages fill the rest as they come). A failed attempt of any
    // request ends the wait at once, also one that failed before the wait began. With
    // `pagesSeen`, also until more pages than that are in the mirror, which it then holds:
    // a lookup looks again at each page instead of waiting for the last. Woken by what it waits
    // for: a request that ends or fails an attempt, a page, an unmount.
    Outcome wait(std::chrono::steady_clock::duration bound, bool whole, std::uint64_t* pagesSeen = nullptr);
    bool ended() const;
    // Pages of documents in the mirror so far (0 without a search).
    std::uint64_t pagesMapped() const;
    // Ends every wait under way (the drive is being unmounted); later waits are not affected.
    static void abandonWaits();

private:
    CloudFetch(std::vector<std::shared_ptr<DPAbstract>> requests, std::shared_ptr<DPDocuments> documents);
    bool failed() const;
    bool arrived(bool whole) const;
    // Wakes every wait: few drive calls wait at a time, and each looks at its own fetch.
    static void wakeWaits();

    std::vector<std::shared_ptr<DPAbstract>> requests_;
    std::shared_ptr<DPDocuments> documents_;
    // Each request and each part of a compound, with its failed attempts when the fetch began.
    std::vector<std::pair<std::shared_ptr<DPAbstract>, std::uint64_t>> watched_;
    static inline std::mutex waitsMutex_;
    static inline std::condition_variable waitsChanged_;
    static inline std::atomic<std::uint64_t> abandoned_{0};
};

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

    // What a drive call waits for before it answers from the mirror: the fetch of the tenant's
    // roots while no fetch of them succeeded in this run, or of the container while its
    // children were never fetched (started here when due); also a fetch of either still under
    // way. None when there is nothing to wait for.
    std::shared_ptr<CloudFetch> rootsFetchToWaitFor(const std::string& tenantID);
    std::shared_ptr<CloudFetch> contentFetchToWaitFor(const std::shared_ptr<DBIFolder>& container);
    // Forgets which roots arrived and the fetches kept for waits (the drive goes).
    void forgetFetches();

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
    // The last fetch per tenant and per container, kept while it may be waited for.
    std::map<std::string, std::shared_ptr<CloudFetch>> rootFetches_;
    std::map<std::string, std::shared_ptr<CloudFetch>> contentFetches_;
    std::set<std::string> rootsFetched_;  // tenants whose roots arrived in this run
};

}  // namespace quorvia
