/*
 * Turns sign-in, logout, token and tenant-list requests into operations on one queue, and holds
 * the tokens and HTTP sessions they work with. A request is given its session first and then goes
 * through executeProvider, which hands back an equal operation still queued instead of adding a
 * second. Operations write their results back through the token setters and the session list,
 * where later ones pick them up. The shared fields are guarded by mutex_, which is released before
 * sessions are made or invalidated and before the store is read. An empty access token counts as
 * signed out, and tearDown returns to that state while keeping the queue.
 */
#include "CoreLib/DataProvider/AuthManager/AuthManager.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/DeleteUtil.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/AuthManager/AuthErrorHandler.h"
#include "CoreLib/DataProvider/AuthManager/DPLogin.h"
#include "CoreLib/DataProvider/AuthManager/DPLogout.h"
#include "CoreLib/DataProvider/AuthManager/DPRefreshToken.h"
#include "CoreLib/DataProvider/AuthManager/DPSwapToken.h"
#include "CoreLib/DataProvider/AuthManager/DPTenants.h"
#include "CoreLib/DataProvider/Root/DPCompound.h"
#include "CoreLib/DataProvider/Root/KeptNotices.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManagerFactory.h"
#include "CoreLib/DataProvider/Root/UnsentInventory.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBAccount.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/OperationQueue.h"

#include <algorithm>

namespace quorvia {

// What the error handler asks of the manager, without keeping it alive.
class AuthManager::ErrorHandlerActions : public AuthActions {
public:
    // A plain reference, because the manager owns this object and a shared pointer back would be a
    // cycle.
    explicit ErrorHandlerActions(AuthManager& manager) : manager_(manager) {}
    void refreshTokenForTenant(const std::string& tenantID) override { manager_.refreshTokenForTenant(tenantID); }
    void logout() override { manager_.logout(); }
    void logoutNotChosen(const std::optional<std::filesystem::path>& keptIn,
                         const std::vector<std::filesystem::path>& spared,
                         const std::optional<std::filesystem::path>& waitIn) override
    {
        // `spared` arrives as a filled optional even when the list is empty, so the removal goes
        // by this list and does not look through the data directory itself.
        manager_.logout(keptIn, spared, waitIn);
    }

private:
    AuthManager& manager_;
};

AuthManager::AuthManager(ServiceRegistry& registry)
    : registry_(registry), actions_(std::make_unique<ErrorHandlerActions>(*this))
{
}

// The field is tested directly, since restActions() would make a queue just to cancel it.
AuthManager::~AuthManager()
{
    // Running operations hold no reference to the manager; what is queued has nowhere to report.
    if (restActions_)
        restActions_->cancelAll();
}

std::shared_ptr<AuthManager> AuthManager::create(ServiceRegistry& registry)
{
    // The object must belong to a shared_ptr before any operation is made: they take
    // weak_from_this(), which would be empty otherwise.
    std::shared_ptr<AuthManager> manager(new AuthManager(registry));
    manager->errorHandler();
    // Without a store, a tenant or a stored token the access token stays empty, and isCancelled()
    // then holds until a sign-in. The refresh token is not restored here.
    runOnMain([&] {
        auto general = GeneralStore::daoOf(registry);
        if (!general)
            return;
        auto tenants = general->tenant().findAll();
        if (!tenants.empty())
            manager->setTokenAccess(tenants.front()->tokenAccess().value_or(std::string()));
    });
    return manager;
}

std::shared_ptr<AuthManager> AuthManager::from(ServiceRegistry& registry)
{
    // Null when the registry holds another kind of AuthService or none, so callers have to check.
    return std::dynamic_pointer_cast<AuthManager>(registry.authManager());
}

std::shared_ptr<AuthErrorHandler> AuthManager::errorHandler()
{
    {
        std::lock_guard lock(mutex_);
        if (errorHandler_)
            return errorHandler_;
    }
    // Built and set up with the lock released. Two threads can both get here; the first handler
    // stored wins and both callers receive that one.
    auto handler = std::make_shared<AuthErrorHandler>(registry_, *actions_);
    handler->setup();
    ServiceRegistry* registry = &registry_;
    // Captures the registry and not the manager, and looks the tenant up at each call, so a tenant
    // without a manager or timeline is simply passed over.
    handler->setTimelineStopper([registry](const std::string& tenantID) {
        if (auto manager = TenantManager::forTenant(tenantID, *registry))
            if (auto timeline = manager->timeline())
                timeline->stopObserving();
    });
    std::lock_guard lock(mutex_);
    if (!errorHandler_)
        errorHandler_ = std::move(handler);
    return errorHandler_;
}

OperationQueue& AuthManager::restActions()
{
    // The reference stays usable after the lock is released because the queue, once made, is never
    // replaced while the manager lives.
    std::lock_guard lock(mutex_);
    if (!restActions_)
        restActions_ = std::make_unique<OperationQueue>("AuthManager");
    return *restActions_;
}

std::shared_ptr<Operation> AuthManager::login(const std::string& authorizationCode)
{
    auto clients = this->clients();
    auto operation = std::make_shared<DPLogin>(weak_from_this(), authorizationCode);
    operation->setAuthClient(authClient());
    // The last session is also the one DPAuthenticate gives the new token to. With no stored
    // account there is none, and the operation gets null.
    operation->setClient(clients.empty() ? nullptr : clients.back());
    return executeProvider(operation);
}

std::shared_ptr<Operation> AuthManager::signInAgain(const std::string& authorizationCode)
{
    auto clients = this->clients();
    // The third argument is all that sets this apart from login().
    auto operation = std::make_shared<DPLogin>(weak_from_this(), authorizationCode, true);
    operation->setAuthClient(authClient());
    operation->setClient(clients.empty() ? nullptr : clients.back());
    return executeProvider(operation);
}

std::shared_ptr<Operation> AuthManager::logout(const std::optional<std::filesystem::path>& keptIn,
                                               std::optional<std::vector<std::filesystem::path>> spared,
                                               const std::optional<std::filesystem::path>& waitIn)
{
    // A logout already queued is returned as it stands: this call's `keptIn`, `spared` and
    // `waitIn` are dropped, and the start is not announced twice.
    for (const auto& queued : restActions().operations()) {
        if (DPLogout::isLogout(*queued))
            return queued;
    }
    onMain([registry = &registry_] { registry->notificationCenter().post(kLogoutStartedNotification); });
    auto operation = std::make_shared<DPLogout>(registry_);
    // The arguments are copied into the closure because it runs after this call has returned. An
    // absent `spared` means the disk is listed at that moment; an empty list means nothing unsent
    // is spared.
    operation->setLocalDataRemoval([keptIn, spared = std::move(spared), waitIn] {
        auto data = ServiceRegistry::shared().context()->dataDirectoryURL();
        // No sign-out asked the stores: what the data directory lists itself stays.
        auto sparing = spared ? *spared
                              : (data ? UnsentInventory::spared(UnsentInventory::listOnDisk(*data))
                                      : std::vector<std::filesystem::path>());
        // Taken before the notices folder joins the list, so that spared notices alone do not log
        // the error about unsent work below.
        const bool bytesStay = !sparing.empty();
        // Notices of kept work nobody heard yet are told after the next sign-in.
        std::error_code error;
        // For a missing folder is_empty returns false and sets `error`, so `error` is tested after
        // the call to keep such a folder off the list.
        if (data && !std::filesystem::is_empty(*data / KeptNotices::kFolder, error) && !error)
            sparing.push_back(*data / KeptNotices::kFolder);
        DeleteUtil::deleteAllBut(sparing);
        // Said again in the log that outlives the data folder.
        if (keptIn)
            QV_LOG_INFO(kLogContextDataProvider, "Signed out: what the service had not got was kept in {}.",
                        X(keptIn->string()));
        if (bytesStay)
            QV_LOG_ERROR(kLogContextDataProvider,
                         "Signed out: what the service had not got and could not be set aside stays in {}.",
                         X(waitIn.value_or(data.value_or(std::filesystem::path())).string()));
    });
    return executeProvider(operation);
}

std::shared_ptr<Operation> AuthManager::retrieveTenants()
{
    // Null is a regular result here: with no access token nothing is queued and no notification is
    // posted.
    if (isCancelled()) {
        QV_LOG_INFO(kLogContextDataProvider, "Not retrieving tenants because AuthManager is cancelled.");
        return nullptr;
    }
    DPCompound::Providers retrievals;
    // One retrieval for each account's session, run side by side. The notification names go on the
    // compound, so they stand for the outcome of the whole set.
    for (const auto& client : clients()) {
        auto retrieval = std::make_shared<DPTenants>(weak_from_this(), false);
        retrieval->setClient(client);
        retrievals.push_back(std::move(retrieval));
    }
    auto all = std::make_shared<DPCompoundParallel>(std::move(retrievals));
    all->setNotificationNameSuccess(kGetAllTenantsSuccessNotification);
    all->setNotificationNameFail(kGetAllTenantsFailNotification);
    return executeProvider(all);
}

std::shared_ptr<DPAbstract> AuthManager::retrieveTokensForUser(const std::string& userID)
{
    auto operation = std::make_shared<DPSwapToken>(weak_from_this(), userID);
    operation->setClient(authClient());
    return executeProvider(operation);
}

std::shared_ptr<DPAbstract> AuthManager::refreshTokenForTenant(const std::string& tenantID)
{
    // The error handler asks for this through ErrorHandlerActions; while an equal refresh is
    // queued, the caller gets that one back.
    auto operation = std::make_shared<DPRefreshToken>(weak_from_this(), tenantID);
    operation->setClient(authClient());
    return executeProvider(operation);
}

std::shared_ptr<DPAbstract> AuthManager::executeProvider(std::shared_ptr<DPAbstract> operation)
{
    // Search and add have to be one step: if two threads both searched before either added, two
    // equal refreshes would be queued. The queue accessor takes mutex_ inside this lock, so code
    // holding mutex_ must not call here.
    std::lock_guard lock(executeMutex_);
    auto& queue = restActions();
    for (const auto& queued : queue.operations()) {
        auto provider = std::dynamic_pointer_cast<DPAbstract>(queued);
        if (provider && provider != operation && operation->isEqual(*provider)) {
            QV_LOG_INFO(kLogContextDataProvider, "Action {} already in progress", provider->description());
            // The caller's own operation is then never queued, so callers must go on with the
            // returned pointer.
            return provider;
        }
    }
    QV_LOG_INFO(kLogContextDataProvider, "Executing auth-data-provider: {}", operation->description());
    queue.addOperation(operation);
    // Still under executeMutex_, which is not recursive: this hook must not lead back into
    // executeProvider on the same thread.
    operation->didAddToOperationQueue();
    return operation;
}

bool AuthManager::isQueued(bool (*test)(const DPAbstract&))
{
    for (const auto& queued : restActions().operations()) {
        auto provider = std::dynamic_pointer_cast<DPAbstract>(queued);
        if (provider && test(*provider))
            return true;
    }
    return false;
}

bool AuthManager::isLoginInProcess()
{
    // Counts signInAgain() as well, since it queues a DPLogin too.
    return isQueued([](const DPAbstract& operation) { return dynamic_cast<const DPLogin*>(&operation) != nullptr; });
}

bool AuthManager::isLogoutInProcess()
{
    return isQueued([](const DPAbstract& operation) { return DPLogout::isLogout(operation); });
}

bool AuthManager::isCancelled() const
{
    std::lock_guard lock(mutex_);
    // The access token alone decides; a refresh token does not count.
    return tokenAccess_.empty();
}

void AuthManager::tearDown()
{
    auto& queue = restActions();
    // Cancel comes before the sessions are aborted: an aborted request fails, and a failure block
    // such as DPAuthenticate's would wait and retry on a network error if its operation were not
    // yet cancelled.
    queue.cancelAll();
    std::shared_ptr<QVHTTPSessionManager> authClient;
    std::vector<std::shared_ptr<QVHTTPSessionManager>> clients;
    {
        std::lock_guard lock(mutex_);
        // Moved out under the lock and invalidated after it. Clearing clientsMade_ lets the next
        // clients() build the list anew from the stored accounts.
        authClient = std::move(authClient_);
        clients = std::move(clients_);
        authClient_.reset();
        clients_.clear();
        clientsMade_ = false;
        tokenAccess_.clear();
        tokenRefresh_.clear();
    }
    if (authClient)
        authClient->invalidateAndCancel();
    for (const auto& client : clients)
        client->invalidateAndCancel();
    // The cancelled work ends here, its requests aborted, rather than in whatever follows (the
    // end of the process at a quit). A logout is the one that calls this and ends itself later;
    // a suspended queue starts nothing.
    const bool ended = mainQueue().serveUntil(
        [&queue] {
            if (queue.isSuspended())
                return true;
            // The loop does not stop at the first unfinished operation, so each pass also cancels
            // everything that was queued since the last one.
            bool left = false;
            for (const auto& operation : queue.operations()) {
                if (DPLogout::isLogout(*operation))
                    continue;
                // Work queued meanwhile (a refresh an answer asked for) goes the same way.
                if (!operation->isCancelled())
                    operation->cancel();
                left = left || !operation->isFinished();
            }
            return !left;
        },
        kTearDownBound);
    if (!ended)
        QV_LOG_WARN(kLogContextDataProvider, "The sign-in work had not ended {} s after its cancel.", kTearDownBound);
}

void AuthManager::removeClients(const std::vector<std::string>& tenantIDs)
{
    std::vector<std::shared_ptr<QVHTTPSessionManager>> removed;
    {
        std::lock_guard lock(mutex_);
        // Sessions that stay move to the front in their old order, so the last one keeps its
        // meaning for sign-ins: A, B, C without B's tenant becomes A, C, then B to be cut off. A
        // session matches only by its own tenantID().
        auto gone = std::stable_partition(clients_.begin(), clients_.end(), [&](const auto& client) {
            return std::find(tenantIDs.begin(), tenantIDs.end(), client->tenantID()) == tenantIDs.end();
        });
        removed.assign(gone, clients_.end());
        clients_.erase(gone, clients_.end());
    }
    for (const auto& client : removed)
        client->invalidateAndCancel();
}

std::optional<std::string> AuthManager::tokenAccess()
{
    std::lock_guard lock(mutex_);
    // Empty becomes nullopt here, whereas tokenRefresh() returns the empty string.
    if (tokenAccess_.empty())
        return std::nullopt;
    return tokenAccess_;
}

void AuthManager::setTokenAccess(std::string token)
{
    std::lock_guard lock(mutex_);
    tokenAccess_ = std::move(token);
}

std::string AuthManager::tokenRefresh() const
{
    std::lock_guard lock(mutex_);
    return tokenRefresh_;
}

void AuthManager::setTokenRefresh(std::string token)
{
    std::lock_guard lock(mutex_);
    tokenRefresh_ = std::move(token);
}

std::vector<std::shared_ptr<QVHTTPSessionManager>> AuthManager::clients()
{
    {
        std::lock_guard lock(mutex_);
        // The flag decides, not the list's size: with no stored account the list is empty and
        // still counts as made.
        if (clientsMade_)
            return clients_;
    }
    // One session per account, for any one of its tenants.
    std::vector<std::string> accountTenants;
    runOnMain([&] {
        auto general = GeneralStore::daoOf(registry_);
        if (!general)
            return;
        for (const auto& account : general->account().findAll()) {
            // A session is made for a tenant, so an account without one gets no session.
            auto tenants = account->tenants();
            if (tenants.empty())
                continue;
            accountTenants.push_back(tenants.front()->entityID());
        }
    });
    std::vector<std::shared_ptr<QVHTTPSessionManager>> made;
    for (const auto& tenantID : accountTenants)
        made.push_back(QVHTTPSessionManagerFactory::sessionOfType(QVHTTPSessionType::TenantAPI, tenantID, registry_));
    std::lock_guard lock(mutex_);
    // Another caller may have filled the list while the lock was released; its sessions then stand
    // and `made` is dropped. Otherwise A and B made here, with S appended meanwhile, give A, B, S.
    if (!clientsMade_) {
        clientsMade_ = true;
        // A sign-in may have appended its session meanwhile; it stays the last one.
        clients_.insert(clients_.begin(), made.begin(), made.end());
    }
    return clients_;
}

void AuthManager::setClients(std::vector<std::shared_ptr<QVHTTPSessionManager>> clients)
{
    std::lock_guard lock(mutex_);
    clients_ = std::move(clients);
    // Marks even an empty list as final, so clients() does not replace it from the store.
    clientsMade_ = true;
}

void AuthManager::addClient(std::shared_ptr<QVHTTPSessionManager> client)
{
    // Builds the stored accounts' sessions first, so the new one ends up last. It must run before
    // the lock, because clients() takes the same mutex.
    clients();
    std::lock_guard lock(mutex_);
    clients_.push_back(std::move(client));
}

void AuthManager::removeLastClient()
{
    std::lock_guard lock(mutex_);
    // Only removed from the list, not invalidated as in removeClients().
    if (!clients_.empty())
        clients_.pop_back();
}

std::shared_ptr<QVHTTPSessionManager> AuthManager::authClient()
{
    {
        std::lock_guard lock(mutex_);
        if (authClient_)
            return authClient_;
    }
    // Made without the lock, so a session stored meanwhile wins over this one.
    auto made = QVHTTPSessionManagerFactory::sessionOfType(QVHTTPSessionType::Authentication, {}, registry_);
    std::lock_guard lock(mutex_);
    if (!authClient_)
        authClient_ = std::move(made);
    return authClient_;
}

void AuthManager::setAuthClient(std::shared_ptr<QVHTTPSessionManager> client)
{
    std::lock_guard lock(mutex_);
    // Setting null makes the next authClient() create a fresh session.
    authClient_ = std::move(client);
}

}  // namespace quorvia
