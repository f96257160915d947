#pragma once

#include "CoreLib/Reindex/ReindexDataFetcher.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvia {

class DBIFolder;
class TenantManager;
class DBTenant;
class HttpSession;
class ManagedObjectContext;
class ManagedObjectStore;
class OperationQueue;
class Progress;
class ReindexContext;
class ReindexRequest;
class ReindexUrlSessionDelegate;
class SerialQueue;
class ServiceRegistry;

// The metadata repair of one tenant: stops every timeline, unmounts the drive, builds a fresh
// tenant store from the server (collections, folders, the documents of what is kept offline),
// downloads again what differs locally (the old file backed up on the desktop), marks the synced
// nodes, swaps the fresh store in and mounts the drive again. Whatever happens, the drive comes
// back and the in-progress flag is cleared; a failure cancels `progress` with `abortCode` set.
//
// Started on the main thread; the phases run on "Reindex-Work-Queue", the downloads one at a
// time on "Reindex-Document-Download-Queue". The job keeps itself alive until it has ended, so a
// caller may let go of it (a wizard window closed mid-run).
class ReindexManager : public std::enable_shared_from_this<ReindexManager> {
public:
    using UpdateTitle = std::function<void(const std::string& text)>;
    // A format with one "{}" and the strings that, joined, fill it.
    using UpdateText = std::function<void(const std::string& format, const std::vector<std::string>& fill)>;

    static constexpr int64_t kUnitCount = 9;

    explicit ReindexManager(ServiceRegistry& registry);
    virtual ~ReindexManager();

    std::string tenantID() const;
    void setTenantID(std::string tenantID);
    std::function<void()> stateUpdated;
    UpdateTitle updateTitle;
    UpdateText updateText;

    // Main thread.
    virtual void reindex();

    bool completed() const { return completed_.load(); }
    bool tenantSynced() const { return tenantSynced_.load(); }
    int64_t abortCode() const { return abortCode_.load(); }
    std::shared_ptr<Progress> progress() const { return progress_; }

    void abortWithCode(int64_t code);

    // The format filled with the joined strings, as the wizard shows a text line.
    static std::string fillFormat(const std::string& format, const std::vector<std::string>& fill);

    // Replaces the moves of the swap (tests make one fail); answers 0 or an errno.
    using Rename = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
    void setRenameForTesting(Rename rename) { rename_ = std::move(rename); }

protected:
    std::atomic<bool> completed_{false};
    std::atomic<int64_t> abortCode_{0};
    std::shared_ptr<Progress> progress_;

private:
    void didUnmount();
    void didMount();
    void reindexTenant(const std::shared_ptr<DBTenant>& tenant);
    bool createCDS(const std::string& tenantID);
    void performReindexProcess();
    void fetchCollections();
    void fetchRootFolders();
    void fetchSubfoldersStructure();
    void fetchSubfoldersFor(const std::shared_ptr<DBIFolder>& container);
    void fetchSyncedDocuments();
    void fetchDocumentsFor(const ReindexNode& node, bool markDocumentAsSynced);
    void downloadDocuments();
    void finishReindexProcess();
    void updateNodesCurrentSyncState();
    void deleteEmptyDocumentDataFolders();
    // On the repair's queue: the set-aside of what the fresh store will not name, then the swap.
    bool swapMetadataDatabase();
    bool swapStores(const std::shared_ptr<TenantManager>& manager);
    void mountAgain();
    // After an abort: the fresh store let go, the drive mounted again with the old one.
    void endAfterAbort();
    void releaseFreshStore();
    void observeDrive();
    void stopObserving();

    void title(const std::string& key);
    void text(const std::string& key, std::vector<std::string> fill = {});
    bool cancelled() const;
    std::map<std::string, std::shared_ptr<ReindexDataFetcher>>& reindexDataFetcher();
    std::shared_ptr<HttpSession> session();
    std::shared_ptr<OperationQueue> downloadOperations();

    ServiceRegistry& registry_;
    std::shared_ptr<ReindexManager> keepAlive_;  // set while a run is under way
    std::atomic<bool> tenantSynced_{false};
    std::atomic<bool> ended_{false};
    std::shared_ptr<Progress> documentsProgress_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<SerialQueue> urlSessionQueue_;
    std::shared_ptr<OperationQueue> downloadOperations_;
    std::shared_ptr<HttpSession> session_;
    std::shared_ptr<ReindexUrlSessionDelegate> sessionDelegate_;
    std::shared_ptr<ReindexRequest> request_;
    std::shared_ptr<ReindexContext> reindexContext_;
    std::map<std::string, std::shared_ptr<ReindexDataFetcher>> fetchers_;
    Rename rename_;

    mutable std::mutex mutex_;  // guards the members below
    std::string tenantID_;
    std::string tenantName_;
    std::string authHeader_;
    std::shared_ptr<ManagedObjectStore> store_;
    std::shared_ptr<ManagedObjectContext> moc_;
};

}  // namespace quorvia
