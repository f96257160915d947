/*
 * Runs a sign-in as a single operation around an inner sequence of grant, tenant retrieval and
 * parallel token swaps. start() moves to the main queue, where loginWithAuthCode() builds the
 * steps and hands them to the operation's own queue. Which swaps are needed is known only once the
 * tenants are stored, so a pre-execute block fills that last step late. The sequence's success,
 * failure and completion blocks each hold the sign-in alive and bring it to done().
 */
#include "CoreLib/DataProvider/AuthManager/DPLogin.h"

#include "CoreLib/Base/Configuration.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/AuthManager/AuthManager.h"
#include "CoreLib/DataProvider/AuthManager/DPAuthenticate.h"
#include "CoreLib/DataProvider/AuthManager/DPSwapToken.h"
#include "CoreLib/DataProvider/AuthManager/DPTenants.h"
#include "CoreLib/DataProvider/Root/DPCompound.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/OperationQueue.h"
#include "Platform/PropertyList.h"
#include "Platform/UserDefaults.h"

#include <typeinfo>

namespace quorvia {

namespace {

// The sign-in's own API session, made by hand: JSON, no token yet (the grant gives it), no tenant.
std::shared_ptr<QVHTTPSessionManager> makeSignInSession(Configuration& configuration)
{
    HttpSessionConfiguration sessionConfiguration;
    sessionConfiguration.additionalCAFile = configuration.trustedCAFile();
    auto session = QVHTTPSessionManager::create(configuration.baseURL(), sessionConfiguration);
    session->setRequestSerializer(std::make_shared<HttpJSONRequestSerializer>());
    session->requestSerializer()->setValue("application/json", "Accept");
    return session;
}

}  // namespace

DPLogin::DPLogin(std::weak_ptr<AuthManager> manager, std::string code, bool renewal)
    : manager_(std::move(manager)), code_(std::move(code)), renewal_(renewal), oq_(std::make_unique<OperationQueue>("Login Queue"))
{
}

DPLogin::~DPLogin() = default;

// Compares the type alone; the code and the renewal flag play no part.
bool DPLogin::isEqual(const DPAbstract& other) const { return dynamic_cast<const DPLogin*>(&other) != nullptr; }

// Built from the type for the same reason: two equal sign-ins with different codes must give the
// same hash.
std::size_t DPLogin::hash() const { return typeid(DPLogin).hash_code(); }

void DPLogin::start()
{
    if (isCancelled()) {
        done();
        return;
    }
    // Marked as executing before the hop, because start() returns before the work on the main
    // queue begins.
    setExec(true);
    auto self = std::static_pointer_cast<DPLogin>(shared_from_this());
    mainQueue().async([self] { self->loginWithAuthCode(); });
}

void DPLogin::cancel()
{
    // The sign-in itself is cancelled before its steps, so that the sequence's completion block
    // finds isCancelled() true and ends the operation.
    DPUnit::cancel();
    oq_->cancelAll();
}

void DPLogin::loginWithAuthCode()
{
    assertMain();
    auto manager = manager_.lock();
    // A cancel or the loss of the manager can fall between start() and this block.
    if (!manager || isCancelled()) {
        done();
        return;
    }
    auto self = std::static_pointer_cast<DPLogin>(shared_from_this());
    std::weak_ptr<AuthManager> weakManager = manager;

    auto authenticate = std::make_shared<DPAuthenticate>(manager_, code_);
    // The grant and the swaps talk through the authentication client, while the sequence gets the
    // API session made below.
    authenticate->setClient(authClient_);
    auto tenants = std::make_shared<DPTenants>(manager_, true);
    auto swaps = std::make_shared<DPCompoundParallel>();
    swaps->setNotificationNameSuccess(kSwapTokensSuccessNotification);
    swaps->setNotificationNameFail(kSwapTokensFailNotification);
    // Filled once the tenants are stored: every valid tenant, of any account, still without a token.
    std::weak_ptr<DPCompoundParallel> weakSwaps = swaps;
    auto authClient = authClient_;
    // The block is stored in the parallel step itself, so it holds that step weakly; a strong
    // pointer would be a cycle that keeps both alive.
    swaps->setPreExecute([weakSwaps, weakManager, authClient] {
        auto parallel = weakSwaps.lock();
        auto manager = weakManager.lock();
        if (!parallel || !manager)
            return;
        // The store is read on the main thread and only plain user IDs leave the block, so no
        // record is touched outside it.
        std::vector<std::string> users = syncOnMain([&] {
            std::vector<std::string> found;
            if (auto general = GeneralStore::daoOf(manager->registry()))
                for (const auto& tenant : general->tenant().withoutToken())
                    found.push_back(tenant->userID());
            return found;
        });
        DPCompound::Providers children;
        // Two tenants without a token give two swaps; with none, the step gets an empty list.
        for (const auto& userID : users) {
            auto swap = std::make_shared<DPSwapToken>(weakManager, userID);
            swap->setClient(authClient);
            children.push_back(std::move(swap));
        }
        parallel->setProviders(std::move(children));
    });

    // The order matters: the tenant request needs the bearer header from the grant, and the swaps
    // need the stored tenants.
    auto sequence = std::make_shared<DPCompoundSequence>(DPCompound::Providers{authenticate, tenants, swaps});
    apiSession_ = makeSignInSession(*manager->registry().configuration());
    // Must precede the run: DPTenants takes the manager's last client without a tenant ID as the
    // session for the first new tenant.
    manager->addClient(apiSession_);
    setClient(apiSession_);
    sequence->setClient(apiSession_);

    sequence->setSuccessCompletionBlock([self, weakManager](const std::optional<UserInfo>&) {
        auto manager = weakManager.lock();
        auto general = manager ? GeneralStore::daoOf(manager->registry()) : nullptr;
        // The date is set only while exactly one account is stored; adding a second account leaves
        // the earlier date. A renewal with one account sets it again.
        if (general && general->account().findAll().size() == 1) {
            auto defaults = manager->registry().userDefaults();
            defaults->setDate(kSettingsUserLoginDate, PlistDate::now());
            defaults->synchronize();
        }
        if (self->renewal_)
            QV_LOG_INFO(kLogContextDataProvider, "Signed in again.");
        else
            onMain([] { NotificationCenter::defaultCenter().post(kLoginSuccessNotification); });
        self->done();
    });
    sequence->setFailureCompletionBlock([self, weakManager](const std::optional<Error>&) {
        if (self->renewal_) {
            QV_LOG_ERROR(kLogContextDataProvider, "The sign-in again failed; the stored sign-in stays.");
            if (auto manager = weakManager.lock())
                manager->registry().uiNotificationManager()->show("The sign-in failed. Please sign in again.");
        } else {
            onMain([] { NotificationCenter::defaultCenter().post(kLoginFailNotification); });
        }
        self->done();
    });
    // A sequence cancelled by the logout ends without either block; the sign-in ends with it.
    sequence->setCompletionBlock([self] {
        // Ordinary ends are left to the two blocks above, which call done() themselves.
        if (self->isCancelled())
            self->done();
    });
    // Queued last, when the blocks are in place, so the sequence cannot end unnoticed.
    oq_->addOperation(sequence);
}

}  // namespace quorvia
