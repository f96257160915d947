#include "CoreLib/DataProvider/Root/DataProvider.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Collection/DPCollections.h"
#include "CoreLib/DataProvider/Document/DPDocument.h"
#include "CoreLib/DataProvider/Document/DPDocuments.h"
#include "CoreLib/DataProvider/Folder/DPFolder.h"
#include "CoreLib/DataProvider/Folder/DPFolderChildren.h"
#include "CoreLib/DataProvider/Folder/DPIFolder.h"
#include "CoreLib/DataProvider/Root/DPCompound.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManagerFactory.h"
#include "CoreLib/DataProvider/Timeline/DPTimeline.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"

#include <fmt/format.h>

namespace quorvia {

DataProvider::Environment DataProvider::Environment::of(ServiceRegistry& registry)
{
    Environment environment;
    environment.makeSession = [&registry](const std::string& tenantID) {
        return QVHTTPSessionManagerFactory::sessionOfType(QVHTTPSessionType::TenantAPI, tenantID, registry);
    };
    environment.tenantName = [&registry](const std::string& tenantID) {
        auto manager = TenantManager::forTenant(tenantID, registry);
        return manager ? manager->name() : std::string();
    };
    environment.timelineState = [&registry](const std::string& tenantID) {
        auto manager = TenantManager::forTenant(tenantID, registry);
        auto timeline = manager ? manager->timeline() : nullptr;
        if (!timeline) {
            return TimelineState{};
        }
        return TimelineState{timeline->initialized(), timeline->isObserved()};
    };
    return environment;
}

std::shared_ptr<DataProvider> DataProvider::forTenant(const std::string& tenantID, ServiceRegistry& registry)
{
    auto manager = TenantManager::forTenant(tenantID, registry);
    return manager ? std::dynamic_pointer_cast<DataProvider>(manager->dataProvider()) : nullptr;
}

std::shared_ptr<DataProvider> DataProvider::forTenant(const std::string& tenantID)
{
    return forTenant(tenantID, ServiceRegistry::shared());
}

DataProvider::DataProvider(std::string tenantID, Environment environment)
    : tenantID_(std::move(tenantID)), environment_(std::move(environment))
{
}

DataProvider::~DataProvider() = default;

bool DataProvider::canceled() const
{
    std::lock_guard lock(mutex_);
    return canceled_;
}

OperationQueue& DataProvider::restActions()
{
    std::lock_guard lock(mutex_);
    if (!restActions_) {
        // The name is fixed when the queue is made; a later rename of the tenant keeps it.
        const std::string name = environment_.tenantName ? environment_.tenantName(tenantID_) : tenantID_;
        restActions_ = std::make_unique<OperationQueue>(fmt::format("TenantManager-{}", name), kMaxConcurrentOperations);
    }
    return *restActions_;
}

std::shared_ptr<QVHTTPSessionManager> DataProvider::client()
{
    {
        std::lock_guard lock(mutex_);
        if (client_) {
            return client_;
        }
    }
    auto session = environment_.makeSession ? environment_.makeSession(tenantID_) : nullptr;
    if (!session) {
        return nullptr;
    }
    {
        // Two first uses at once: the first session made is kept, since operations hold theirs weakly.
        std::lock_guard lock(mutex_);
        if (client_) {
            return client_;
        }
        client_ = session;
        canceled_ = false;
    }
    handToQueuedOperations(session);
    return session;
}

void DataProvider::setClient(std::shared_ptr<QVHTTPSessionManager> client)
{
    {
        std::lock_guard lock(mutex_);
        client_ = client;
        if (client_) {
            canceled_ = false;
        }
    }
    if (client) {
        handToQueuedOperations(client);
    }
}

void DataProvider::handToQueuedOperations(const std::shared_ptr<QVHTTPSessionManager>& client)
{
    for (const auto& operation : restActions().operations()) {
        if (auto provider = std::dynamic_pointer_cast<DPAbstract>(operation)) {
            provider->setClient(client);
        }
    }
}

std::vector<std::shared_ptr<Operation>> DataProvider::getRestActions()
{
    return restActions().operations();
}

std::vector<std::shared_ptr<DPAbstract>> DataProvider::queuedProviders()
{
    std::vector<std::shared_ptr<DPAbstract>> providers;
    for (const auto& operation : getRestActions()) {
        if (auto provider = std::dynamic_pointer_cast<DPAbstract>(operation)) {
            providers.push_back(std::move(provider));
        }
    }
    return providers;
}

std::shared_ptr<DPAbstract> DataProvider::timelineOperation()
{
    for (const auto& provider : queuedProviders()) {
        if (provider->isTimelineFetch()) {
            return provider;
        }
    }
    return nullptr;
}

bool DataProvider::cancelUploadsFor(const DBFile& file)
{
    return cancelUploadsFor(file.objectID());
}

bool DataProvider::cancelUploadsFor(const ObjectID& fileMID)
{
    bool cancelled = false;
    for (const auto& provider : queuedProviders()) {
        if (provider->uploadFileMID() == fileMID) {
            provider->cancel();
            cancelled = true;
        }
    }
    return cancelled;
}

void DataProvider::cancelAllDeleteProviders()
{
    for (const auto& provider : queuedProviders()) {
        if (provider->isDeleteAction()) {
            QV_LOG_INFO(kLogContextDataProvider, "Canceling operation: {}", provider->description());
            provider->cancel();
        }
    }
}

bool DataProvider::hasOngoingDeleteAction()
{
    for (const auto& provider : queuedProviders()) {
        if (provider->isErase()) {
            return true;
        }
    }
    return false;
}

bool DataProvider::uploadInProgressForFile(const DBFile& file)
{
    return uploadInProgressForFile(file.objectID());
}

bool DataProvider::uploadInProgressForFile(const ObjectID& fileMID)
{
    for (const auto& provider : queuedProviders()) {
        if (provider->uploadFileMID() == fileMID) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<DPAbstract> DataProvider::executeProvider(std::shared_ptr<DPAbstract> operation)
{
    // Made outside the lock: making a session may wait for the main thread, which may itself be
    // waiting here.
    auto session = canceled() ? nullptr : client();
    std::lock_guard serial(executeMutex_);
    if (canceled()) {
        return nullptr;
    }
    operation->setClient(session);
    operation->setTenantID(tenantID_);

    const auto queued = getRestActions();
    for (const auto& existing : queued) {
        auto provider = std::dynamic_pointer_cast<DPAbstract>(existing);
        if (provider && !provider->isFinished() && !provider->isCancelled() && provider->isEqual(*operation)) {
            QV_LOG_INFO(kLogContextDataProvider, "Action {} already in progress", operation->description());
            return provider;
        }
    }

    for (const auto& dependency : operation->findDependencies(queued)) {
        operation->addDependency(dependency);
    }
    if (!operation->isTimelineFetch() && environment_.timelineState) {
        const auto timeline = environment_.timelineState(tenantID_);
        if (!timeline.initialized && timeline.observed) {
            if (auto fetch = timelineOperation()) {
                operation->addDependency(fetch);
            }
        }
    }
    const bool logged = !operation->isTimelineFetch();
    if (logged) {
        QV_LOG_INFO(kLogContextDataProvider, "Adding data-provider: {}", operation->description());
    }
    restActions().addOperation(operation);
    if (logged) {
        // The count and the newest few: the whole queue at every addition made the log grow with
        // the square of a burst (a thousand queued uploads wrote 140 KB a line).
        constexpr std::size_t kNewestLogged = 3;
        const auto ongoing = getRestActions();
        std::string newest;
        for (std::size_t index = ongoing.size() > kNewestLogged ? ongoing.size() - kNewestLogged : 0; index < ongoing.size(); ++index) {
            newest += (newest.empty() ? "" : ", ") + ongoing[index]->description();
        }
        QV_LOG_INFO(kLogContextDataProvider, "Ongoing providers: {} (newest: {})", ongoing.size(), newest);
    }
    operation->didAddToOperationQueue();
    return operation;
}

void DataProvider::cancelAllProviders()
{
    std::shared_ptr<QVHTTPSessionManager> session;
    {
        std::lock_guard lock(mutex_);
        canceled_ = true;
        session = client_;
    }
    restActions().cancelAll();
    if (session) {
        session->invalidateAndCancel();
    }
}

std::shared_ptr<DPAbstract> DataProvider::retrieveCollections()
{
    return executeProvider(std::make_shared<DPCollections>());
}

std::shared_ptr<DPAbstract> DataProvider::retrieveRootIFolders()
{
    auto collections = std::make_shared<DPCollections>();
    collections->setRetrieveHasFolders(true);
    auto sequence =
        std::make_shared<DPCompoundSequence>(DPCompound::Providers{collections, DPFolderChildren::forTopMostShared()});
    sequence->setNotificationNameSuccess(kGetRootIFoldersSuccessNotification);
    sequence->setNotificationNameFail(kGetRootIFoldersFailNotification);
    return executeProvider(sequence);
}

std::shared_ptr<DPAbstract> DataProvider::retrieveIFolder(const std::string& entityID)
{
    return executeProvider(std::make_shared<DPIFolder>(entityID));
}

std::shared_ptr<DPAbstract> DataProvider::retrieveFolder(const std::string& folderID)
{
    return executeProvider(std::make_shared<DPFolder>(folderID));
}

std::shared_ptr<DPAbstract> DataProvider::retrieveFoldersForCollection(const std::string& collectionID, bool deep)
{
    return executeProvider(DPFolderChildren::forCollection(collectionID, deep));
}

std::shared_ptr<DPAbstract> DataProvider::retrieveFoldersForParent(const std::string& folderID, bool deep)
{
    return executeProvider(DPFolderChildren::forFolder(folderID, deep));
}

std::shared_ptr<DPAbstract> DataProvider::retrieveDocumentsWithFilter(const FilterParams& filter)
{
    return executeProvider(std::make_shared<DPDocuments>(filter));
}

std::shared_ptr<DPAbstract> DataProvider::retrieveMetadataForDocument(const std::string& documentID,
                                                                      bool forceRefreshingDownloadedVersion)
{
    auto read = std::make_shared<DPDocument>(documentID);
    read->setForceRefreshingDownloadedVersion(forceRefreshingDownloadedVersion);
    return executeProvider(read);
}

std::shared_ptr<DPAbstract> DataProvider::retrieveTimelineFrom(const std::optional<std::string>& timelineID)
{
    return executeProvider(std::make_shared<DPTimeline>(timelineID));
}

}  // namespace quorvia
