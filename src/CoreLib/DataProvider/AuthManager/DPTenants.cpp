/*
 * Turns the server's tenant list into account and tenant records, and registers the valid tenants
 * as services. processResponse() does the work on the main thread and has two modes. As part of a
 * sign-in it adds only tenants that are not stored yet and leaves missing tokens to DPLogin;
 * otherwise it updates stored tenants too and may request swaps itself. In that second case the
 * operation stays open, with the awaited tenants in tenantsForTokenSwap_, until the swap
 * notifications have emptied the map and finishWaiting() ends it.
 */
#include "CoreLib/DataProvider/AuthManager/DPTenants.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/StringUtil.h"
#include "CoreLib/DataProvider/AuthManager/AuthErrorHandler.h"
#include "CoreLib/DataProvider/AuthManager/AuthManager.h"
#include "CoreLib/DataProvider/AuthManager/HeldTenantProbe.h"
#include "CoreLib/DataProvider/Root/DataProvider.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBAccount.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

#include <set>
#include <typeinfo>

namespace quorvia {

namespace {

// Reads a string leniently: a missing key, a null or a number such as 42 gives an empty string
// rather than an exception.
std::string text(const nlohmann::json& object, const char* key)
{
    return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>()
                                                                                : std::string();
}

// Only a JSON boolean true counts; a missing key, the string "true" or the number 1 gives false.
bool flag(const nlohmann::json& object, const char* key)
{
    return object.is_object() && object.contains(key) && object[key].is_boolean() && object[key].get<bool>();
}

// Returns a reference into the given tenant, valid no longer than that object. The static empty
// object gives callers something to refer to when there is no user.
const nlohmann::json& userOf(const nlohmann::json& tenant)
{
    static const nlohmann::json none = nlohmann::json::object();
    return tenant.is_object() && tenant.contains("user") && tenant["user"].is_object() ? tenant["user"] : none;
}

// Drops entries without a usable ID, so the code below can take the ID as a key without checking.
// A malformed answer gives an empty array.
nlohmann::json tenantsOf(const nlohmann::json& answer)
{
    if (!answer.is_object() || !answer.contains("tenants") || !answer["tenants"].is_array())
        return nlohmann::json::array();
    nlohmann::json tenants = nlohmann::json::array();
    for (const auto& tenant : answer["tenants"]) {
        if (tenant.is_object() && !text(tenant, "id").empty())
            tenants.push_back(tenant);
    }
    return tenants;
}

// Leaves out tenants where the user is a guest. A tenant without a role is kept, since an empty
// string is not "guest".
nlohmann::json candidatesOf(const nlohmann::json& tenants)
{
    nlohmann::json candidates = nlohmann::json::array();
    for (const auto& tenant : tenants) {
        if (text(userOf(tenant), "role") != "guest")
            candidates.push_back(tenant);
    }
    return candidates;
}

// A set iterates in sorted order, so the list comes out sorted and without duplicates.
ValueList listOf(const std::set<std::string>& identifiers)
{
    ValueList list;
    for (const auto& identifier : identifiers)
        list.push_back(identifier);
    return list;
}

}  // namespace

DPTenants::DPTenants(std::weak_ptr<AuthManager> manager, bool partOfLoginProcess)
    : manager_(std::move(manager)), partOfLoginProcess_(partOfLoginProcess)
{
    setNotificationNameSuccess(kGetTenantsSuccessNotification);
    setNotificationNameFail(kGetTenantsFailNotification);
}

// The observers are registered under this object's address, so none may outlive it.
DPTenants::~DPTenants() { NotificationCenter::defaultCenter().removeObserver(this); }

std::shared_ptr<DPTenants> DPTenants::self() { return std::static_pointer_cast<DPTenants>(shared_from_this()); }

// Ignores partOfLoginProcess_: a retrieval for a sign-in equals an ordinary one, and hash()
// agrees.
bool DPTenants::isEqual(const DPAbstract& other) const { return dynamic_cast<const DPTenants*>(&other) != nullptr; }

std::size_t DPTenants::hash() const { return typeid(DPTenants).hash_code(); }

HttpSession::Success DPTenants::successBlock()
{
    return [self = self()](const HttpTaskPtr&, const nlohmann::json& answer) {
        // processResponse() works on the store and insists on the main thread; the answer is
        // copied because the reference may not last until then.
        mainQueue().async([self, answer] { self->processResponse(answer); });
    };
}

HttpSession::Failure DPTenants::failureBlock()
{
    return [self = self()](const HttpTaskPtr&, const Error& error) {
        // The notification goes out before the completion block here, the reverse of succeed().
        self->postNotification(self->notificationNameFail());
        if (auto completion = self->failureCompletionBlock())
            completion(error);
        self->done();
    };
}

// True only while no account is stored and no candidate is unexpired; an empty candidate list
// therefore gives true as well. A single usable tenant, or an account from an earlier sign-in,
// lets the retrieval go on.
bool DPTenants::allTenantsExpiredOnInitialLogin(const nlohmann::json& candidates)
{
    auto manager = manager_.lock();
    auto general = manager ? GeneralStore::daoOf(manager->registry()) : nullptr;
    if (!general || !general->account().isEmpty())
        return false;
    for (const auto& candidate : candidates) {
        if (!flag(candidate, "expired"))
            return false;
    }
    return true;
}

// The account's key is the email of the first tenant in the answer, guests included. An existing
// account is returned unchanged, so the default tenant is recorded only on creation. Returns null
// without a store, a tenant or an email.
std::shared_ptr<DBAccount> DPTenants::createAccountIfNeededFor(const nlohmann::json& answer)
{
    auto manager = manager_.lock();
    auto general = manager ? GeneralStore::daoOf(manager->registry()) : nullptr;
    const auto tenants = tenantsOf(answer);
    if (!general || tenants.empty())
        return nullptr;
    const std::string email = text(userOf(tenants.front()), "email");
    if (email.empty())
        return nullptr;
    if (auto account = general->account().findByID(email))
        return account;
    auto account = general->account().insertNew();
    account->setEntityID(email);
    account->setDefaultTenantID(text(answer, "default-tenant-id"));
    general->save();
    return account;
}

void DPTenants::processResponse(const nlohmann::json& answer)
{
    assertMain();
    auto manager = manager_.lock();
    auto general = manager ? GeneralStore::daoOf(manager->registry()) : nullptr;
    if (!general) {
        // Signed out meanwhile; the store is gone.
        postNotification(notificationNameFail());
        done();
        return;
    }
    ServiceRegistry& registry = manager->registry();
    const auto tenants = tenantsOf(answer);
    const auto candidates = candidatesOf(tenants);
    const std::string defaultTenantID = text(answer, "default-tenant-id");

    std::set<std::string> stored;
    std::optional<std::set<std::string>> alreadyExisted;
    if (partOfLoginProcess_) {
        if (allTenantsExpiredOnInitialLogin(candidates)) {
            postNotification(notificationNameFail(), {{"allTenantsExpired", true}});
            done();
            return;
        }
        // Taken before the loop inserts anything, so that tenants added by this run are not
        // mistaken for ones stored earlier.
        for (const auto& tenant : general->tenant().findAll())
            stored.insert(tenant->entityID());
        std::set<std::string> answered;
        for (const auto& candidate : candidates)
            answered.insert(text(candidate, "id"));
        // Has to come before the early return below: when the sign-in brings no new tenant,
        // renewing these tokens is its only change to the store.
        renewTokensOfStoredTenant(defaultTenantID, candidates);
        // Set only during a sign-in; otherwise it stays empty and the notification carries no
        // "alreadyExisted" entry.
        alreadyExisted.emplace();
        for (const auto& identifier : answered) {
            if (stored.count(identifier))
                alreadyExisted->insert(identifier);
        }
        // With two tenants answered and both stored the counts are 2 and 2, and there is nothing
        // to add. With one of them stored they are 1 and 2, and the loop adds the other. An answer
        // without candidates gives 0 and 0 and ends here too, reported as invalid.
        if (alreadyExisted->size() == answered.size()) {
            QV_LOG_INFO(kLogContextDataProvider, "All account tenants already exist. Not creating new account/tenants.");
            // DPLogin added its session to the manager before the retrieval; with no new tenant to
            // serve, it is taken out again.
            manager->removeLastClient();
            const bool invalid = candidates.empty();
            // Taken from the unfiltered list, so a name is given when the user is only a guest in
            // the answered tenants.
            const std::string blocked = invalid && !tenants.empty() ? text(tenants.front(), "name") : std::string();
            postNotification(notificationNameSuccess(), {{"allTenantsAlreadyExist", true},
                                                         {"partOfLoginProcess", true},
                                                         {"accountTenantsAreInvalid", invalid},
                                                         {"blockedTenantName", blocked}});
            done();
            return;
        }
    }

    // Made before the loop, so that new tenants can be attached to it.
    auto account = createAccountIfNeededFor(answer);
    bool storedNameChanged = false;
    for (const auto& candidate : candidates) {
        const std::string identifier = text(candidate, "id");
        // During a sign-in a stored tenant is left as it is; the default one has had its tokens
        // renewed above.
        if (partOfLoginProcess_ && stored.count(identifier)) {
            QV_LOG_INFO(kLogContextDataProvider, "Not persisting tenant {} because it exists", identifier);
            continue;
        }
        const bool expired = flag(candidate, "expired");
        const bool cancelled = flag(candidate, "cancelled");
        const std::string name = text(candidate, "name");
        auto tenant = general->tenant().findByID(identifier);
        if (tenant) {
            // Once true it stays true for the rest of the loop. New tenants do not count, only
            // renamed ones.
            storedNameChanged = storedNameChanged || tenant->name() != name;
        } else {
            // A tenant not stored yet is not added when expired or cancelled, whereas a stored one
            // is kept and marked invalid below.
            if (expired || cancelled)
                continue;
            tenant = general->tenant().insertNew();
            tenant->setEntityID(identifier);
            if (account)
                tenant->setAccount(account);
        }
        // A held tenant (refused, or blocked by two-factor enforcement) stays invalid until its
        // probe succeeds.
        tenant->setValid(!expired && !cancelled && !tenant->held());

        const auto& user = userOf(candidate);
        // A new record has no user ID yet and passes this check, to be filled in below.
        if (!tenant->userID().empty() && tenant->userID() != text(user, "id"))
            continue;  // another person's record: only its validity follows the answer

        tenant->setName(name);
        const std::string filename = tenant->uniqueFilename(StringUtil::normalize(name));
        // A record without a filename is being named for the first time, which is no rename and
        // leaves the path index alone.
        if (!tenant->filename().empty() && tenant->filename() != filename) {
            QV_LOG_INFO(kLogContextDataProvider, "Detected tenant name change. Invalidating VFS cache.");
            if (auto drive = registry.vfs())
                drive->resetPathIndex();
        }
        tenant->setFilename(filename);
        tenant->setStatus(text(candidate, "status"));
        tenant->setExpired(expired);
        tenant->setCancelled(cancelled);
        tenant->setMfaEnforced(flag(candidate, "mfa-enforced"));
        tenant->setUserID(text(user, "id"));
        tenant->setUserEmail(text(user, "email"));
        tenant->setUserFirstname(text(user, "first-name"));
        tenant->setUserLastname(text(user, "last-name"));
        tenant->setUserRole(text(user, "role"));
        tenant->setUserStatus(text(user, "status"));

        if (partOfLoginProcess_) {
            // The last client is the session DPLogin added without a tenant. The first new tenant
            // to get here claims it; for later ones its ID is no longer empty, so it stays with
            // the first.
            auto clients = manager->clients();
            if (!clients.empty() && clients.back()->tenantID().empty())
                clients.back()->setTenantID(identifier);
            // The grant's tokens belong to the default tenant. Other new tenants stay without one
            // here, which is how DPLogin finds the users to swap for.
            if (identifier == defaultTenantID) {
                tenant->setTokenAccess(manager->tokenAccess().value_or(""));
                tenant->setTokenRefresh(manager->tokenRefresh());
            }
        }
        // Done last, when the record has its filename, user and any tokens; a tenant the registry
        // already has is not added twice.
        if (!registry.tenant(identifier) && tenant->valid())
            registry.addTenant(identifier);
    }
    // Held tenants are checked whether or not the answer lists them.
    for (const auto& tenant : general->tenant().findAll())
        checkTenantTokenValidityIfNeededFor(*tenant);
    general->save();
    // Waits for the save, so the root path is refreshed once, after the loop, however many names
    // changed.
    if (storedNameChanged) {
        if (auto workspace = registry.workspace())
            workspace->refreshRootPath();
    }

    // The swaps are requested before the observers exist. That works because this method holds the
    // main thread, while DPSwapToken reports its outcome through the main queue, so no report can
    // slip in between.
    if (fetchTokensForNewTenants()) {
        auto& center = NotificationCenter::defaultCenter();
        std::weak_ptr<DPTenants> weak = self();
        center.removeObserver(this, kSwapTokenSuccessNotification);
        center.addObserver(this, kSwapTokenSuccessNotification, [weak](const Notification& notification) {
            if (auto self = weak.lock())
                self->didSwapToken(notification);
        });
        center.removeObserver(this, kSwapTokenFailNotification);
        center.addObserver(this, kSwapTokenFailNotification, [weak](const Notification& notification) {
            if (auto self = weak.lock())
                self->didFailToSwapToken(notification);
        });
        // Returns without done(): the operation stays open until finishWaiting() closes it.
        return;
    }
    UserInfo userInfo{{"partOfLoginProcess", partOfLoginProcess_}};
    if (alreadyExisted)
        userInfo["alreadyExisted"] = listOf(*alreadyExisted);
    succeed(std::move(userInfo));
}

// The completion block runs first, then the notification, and done() comes last, so both are
// delivered while the operation is still unfinished.
void DPTenants::succeed(UserInfo userInfo)
{
    if (auto completion = successCompletionBlock())
        completion(std::nullopt);
    postNotification(notificationNameSuccess(), std::move(userInfo));
    done();
}

// Requests a swap for each valid tenant without a token and notes it in tenantsForTokenSwap_. True
// means the caller has to wait for the outcomes.
bool DPTenants::fetchTokensForNewTenants()
{
    auto manager = manager_.lock();
    auto general = manager ? GeneralStore::daoOf(manager->registry()) : nullptr;
    // The sign-in swaps the tokens itself.
    if (!general || manager->isLoginInProcess())
        return false;
    for (const auto& tenant : general->tenant().findValid()) {
        if (tenant->hasTokenAccess())
            continue;
        QV_LOG_INFO(kLogContextDataProvider, "DPTenants: fetchTokensForNewTenants");
        auto swap = manager->retrieveTokensForUser(tenant->userID());
        // Keeps the swap's identifier beside the tenant ID: success is matched by tenant, failure
        // by identifier.
        tenantsForTokenSwap_[tenant->entityID()] = swap ? swap->identifier() : std::string();
    }
    return !tenantsForTokenSwap_.empty();
}

void DPTenants::didSwapToken(const Notification& notification)
{
    // Erasing an ID that is not awaited, or an empty one, changes nothing. A swap that someone
    // else requested for an awaited tenant counts too, since the token is there either way.
    tenantsForTokenSwap_.erase(stringValue(notification.userInfo, kUserInfoTenantID).value_or(""));
    finishWaiting();
}

// One of this retrieval's own swaps failed: that tenant stays without a token, as after a failed
// swap of the sign-in, and the retrieval does not wait for it for ever.
void DPTenants::didFailToSwapToken(const Notification& notification)
{
    const std::string swapIdentifier = stringValue(notification.userInfo, kUUID).value_or("");
    for (auto entry = tenantsForTokenSwap_.begin(); entry != tenantsForTokenSwap_.end(); ++entry) {
        // Other operations' swaps report under the same name, so only an identifier noted here
        // counts. An empty one must match nothing, because an entry without a swap holds an empty
        // string.
        if (!swapIdentifier.empty() && entry->second == swapIdentifier) {
            tenantsForTokenSwap_.erase(entry);
            // Leaves the loop at once, as the erased iterator can no longer be advanced.
            finishWaiting();
            return;
        }
    }
}

// With two tenants awaited, the first outcome leaves one entry and returns here; the second
// empties the map and ends the retrieval. It ends in success even if the swaps failed, and
// isFinished() prevents a second end.
void DPTenants::finishWaiting()
{
    if (!tenantsForTokenSwap_.empty() || isFinished())
        return;
    // Removed before anything is reported, so that later swaps no longer reach this retrieval.
    NotificationCenter::defaultCenter().removeObserver(this);
    if (auto completion = successCompletionBlock())
        completion(std::nullopt);
    postNotification(notificationNameSuccess());
    done();
}

// The grant of a sign-in is for the account's default tenant. When that tenant is stored already
// (a sign-in again after the old one was lost), its new tokens replace the old ones and are
// announced as a refresh, so that what waited for them goes out.
void DPTenants::renewTokensOfStoredTenant(const std::string& tenantID, const nlohmann::json& candidates)
{
    auto manager = manager_.lock();
    auto general = manager ? GeneralStore::daoOf(manager->registry()) : nullptr;
    auto tenant = general && !tenantID.empty() ? general->tenant().findByID(tenantID) : nullptr;
    const std::string access = manager ? manager->tokenAccess().value_or("") : std::string();
    // Without a stored tenant, a known user or a new token there is nothing to renew.
    if (!tenant || tenant->userID().empty() || access.empty())
        return;
    // Someone else may have signed in to the same tenant; the tokens are replaced only if the
    // answered user ID equals the stored one. It stays false when the tenant is not among the
    // candidates, for instance because the user is a guest there.
    bool samePerson = false;
    for (const auto& candidate : candidates)
        if (text(candidate, "id") == tenantID)
            samePerson = text(userOf(candidate), "id") == tenant->userID();
    if (!samePerson)
        return;
    tenant->setTokenAccess(access);
    tenant->setTokenRefresh(manager->tokenRefresh());
    general->save();
    const std::string header = "Bearer " + access;
    // The new header goes to the data provider's session and to the manager's clients for this
    // tenant, as either may send requests.
    if (auto provider = DataProvider::forTenant(tenantID, manager->registry()))
        if (auto session = provider->client())
            session->requestSerializer()->setValue(header, kHTTPAuthKey);
    for (const auto& client : manager->clients())
        if (client->tenantID() == tenantID)
            client->requestSerializer()->setValue(header, kHTTPAuthKey);
    QV_LOG_INFO(kLogContextDataProvider, "A new sign-in renewed the tokens of tenant {}.", X(tenant->name()));
    // Posted under the refresh's name, and only after the store and the sessions hold the new
    // token.
    postNotification(kRefreshTokenSuccessNotification, {{kUserInfoTenantID, tenantID}});
}

void DPTenants::checkTenantTokenValidityIfNeededFor(DBTenant& tenant)
{
    // Called for stored tenants whether held or not; probeIfDue() decides whether a check is due.
    // Without a manager there is no registry to probe with.
    if (auto manager = manager_.lock())
        HeldTenantProbe::probeIfDue(tenant, manager->registry());
}

}  // namespace quorvia
