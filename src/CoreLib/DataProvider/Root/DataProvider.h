#pragma once

#include "CoreLib/Base/Services/DataProviderService.h"
#include "CoreLib/DataProvider/Root/DPAbstract.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"
#include "Platform/ObjectID.h"
#include "Platform/OperationQueue.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorvia {

class DBFile;
class ServiceRegistry;
struct DTOLink;
class FilterParams;

// The per-tenant facade of the service's REST API: it owns the tenant's API session and its
// operation queue ("TenantManager-<name>", at most 2 running), merges a request with an equal one
// already queued, orders it behind the queued operations it depends on and, while the tenant's
// timeline is observed but not yet initialised, behind the queued timeline fetch.
class DataProvider : public DataProviderService {
public:
    // What the provider reads from the rest of the application; each may be left empty.
    struct Environment {
        std::function<std::shared_ptr<QVHTTPSessionManager>(const std::string& tenantID)> makeSession;
        std::function<std::string(const std::string& tenantID)> tenantName;
        struct TimelineState {
            bool initialized = true;
            bool observed = false;
        };
        std::function<TimelineState(const std::string& tenantID)> timelineState;

        // Sessions from the session factory, the name and timeline of the tenant's manager.
        static Environment of(ServiceRegistry& registry);
    };

    static constexpr int kMaxConcurrentOperations = 2;

    explicit DataProvider(std::string tenantID, Environment environment = {});
    ~DataProvider() override;

    // The provider of a tenant's manager in the registry, when it is a real one.
    static std::shared_ptr<DataProvider> forTenant(const std::string& tenantID, ServiceRegistry& registry);
    static std::shared_ptr<DataProvider> forTenant(const std::string& tenantID);

    const std::string& tenantID() const { return tenantID_; }
    bool canceled() const;

    // The queued operation, the equal one already queued, or nothing after cancelAllProviders.
    std::shared_ptr<DPAbstract> executeProvider(std::shared_ptr<DPAbstract> operation);

    std::vector<std::shared_ptr<Operation>> getRestActions();
    // The first queued timeline fetch.
    std::shared_ptr<DPAbstract> timelineOperation();
    // Cancels every queued operation and the session's running tasks; queues nothing afterwards.
    void cancelAllProviders() override;
    // Cancels the queued uploads of the file; true when there was at least one.
    bool cancelUploadsFor(const DBFile& file);
    bool cancelUploadsFor(const ObjectID& fileMID);
    // Cancels the queued document deletions and container erases.
    void cancelAllDeleteProviders();
    // A collection or folder erase is queued (document deletions do not count).
    bool hasOngoingDeleteAction();
    bool uploadInProgressForFile(const DBFile& file);
    bool uploadInProgressForFile(const ObjectID& fileMID);

    // A probe of a tenant made invalid by two-factor enforcement (`DPCheckTenantValidity`).
    std::shared_ptr<DPAbstract> checkTenantValidity();
    // The tenant's "archiving" and "unarchiving" settings (`DPTenantSettings`).
    std::shared_ptr<DPAbstract> retrieveTenantSettings();
    // Reads into the mirror; each returns what executeProvider returns.
    std::shared_ptr<DPAbstract> retrieveCollections();
    // The collections, then the top-most folders shared with the user, as one operation.
    std::shared_ptr<DPAbstract> retrieveRootIFolders();
    std::shared_ptr<DPAbstract> retrieveIFolder(const std::string& entityID);
    std::shared_ptr<DPAbstract> retrieveFolder(const std::string& folderID);
    std::shared_ptr<DPAbstract> retrieveFoldersForCollection(const std::string& collectionID, bool deep);
    std::shared_ptr<DPAbstract> retrieveFoldersForParent(const std::string& folderID, bool deep);
    std::shared_ptr<DPAbstract> retrieveDocumentsWithFilter(const FilterParams& filter);
    std::shared_ptr<DPAbstract> retrieveMetadataForDocument(const std::string& documentID,
                                                            bool forceRefreshingDownloadedVersion = false);
    std::shared_ptr<DPAbstract> retrieveTimelineFrom(const std::optional<std::string>& timelineID);

    // The tenant's API session, made on first use; making it clears `canceled` and hands it to
    // every queued operation.
    std::shared_ptr<QVHTTPSessionManager> client();
    void setClient(std::shared_ptr<QVHTTPSessionManager> client);
    OperationQueue& restActions();

    // Writes made on the drive (main thread: the operations look at the records when queued).
    std::shared_ptr<DPAbstract> createCollection(const std::string& name, const ObjectID& collectionMID);
    std::shared_ptr<DPAbstract> createFolder(const ObjectID& folderMID, const std::string& name, bool parentIsFolder,
                                             const std::string& folderParentID);
    std::shared_ptr<DPAbstract> renameCollection(const ObjectID& collectionMID, const std::string& toName,
                                                 const std::string& oldName, const std::string& oldFilename);
    std::shared_ptr<DPAbstract> renameFolder(const ObjectID& folderMID, const std::string& from, const std::string& to);
    // Into a folder (destination) or to a collection's top level (collection).
    std::shared_ptr<DPAbstract> moveFolder(const ObjectID& folderMID, const std::optional<ObjectID>& from,
                                           const std::optional<ObjectID>& to, const std::optional<ObjectID>& in);
    std::shared_ptr<DPAbstract> renameFile(const ObjectID& fileMID, const std::string& from, const std::string& to);
    std::shared_ptr<DPAbstract> deleteFile(const std::string& fileID, const std::string& ofDocument);
    std::shared_ptr<DPAbstract> moveFile(const ObjectID& fileMID, const ObjectID& from, const ObjectID& to);
    std::shared_ptr<DPAbstract> unshareDocument(const std::string& documentID, const std::string& fromCollection);
    std::shared_ptr<DPAbstract> upload(const ObjectID& fileMID, bool delay);
    std::shared_ptr<DPAbstract> eraseCollection(const std::string& collectionID, bool onlyOwnedDocuments);
    std::shared_ptr<DPAbstract> eraseFolder(const std::string& folderID, bool onlyOwnedDocuments);
    // Public links (the link window).
    std::shared_ptr<DPAbstract> retrieveLink(const std::string& linkID);
    std::shared_ptr<DPAbstract> retrieveLinkForEntity(const std::string& entityID);
    std::shared_ptr<DPAbstract> createLink(const DTOLink& link);
    std::shared_ptr<DPAbstract> updateLink(const DTOLink& link);
    std::shared_ptr<DPAbstract> deleteLink(const std::string& linkID);
    // How a renamed document whose answer carries no version is read back into the mirror.
    void setDocumentMetadataReader(std::function<void(const std::string& documentID)> reader);

private:
    struct Index;

    std::vector<std::shared_ptr<DPAbstract>> queuedProviders();
    void handToQueuedOperations(const std::shared_ptr<QVHTTPSessionManager>& client);

    const std::string tenantID_;
    const Environment environment_;

    // Serialises executeProvider, so that two equal requests never both get queued.
    std::recursive_mutex executeMutex_;
    mutable std::mutex mutex_;  // guards the fields below; never held while calling out
    bool canceled_ = false;
    std::shared_ptr<QVHTTPSessionManager> client_;
    std::unique_ptr<OperationQueue> restActions_;
    std::function<void(const std::string& documentID)> documentMetadataReader_;  // guarded by mutex_
    // The providers queued through executeProvider by what the queries look for, each until it
    // finishes; shared with their finish observers, which may outlive the provider.
    const std::shared_ptr<Index> index_;
};

}  // namespace quorvia
