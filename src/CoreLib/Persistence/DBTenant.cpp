/*
 * Holds the tenant behaviour that goes beyond plain attributes: token storage, folder naming, sync
 * status and clean-up after deletion. Token values live in the SecretStore, and the record carries
 * only a reference to each, so reads and writes take both steps through secret and setSecret. The
 * status methods combine the stored syncStatus with items read from the `mirror` context the
 * caller passes in, then tell the effects service once the new value is set. Deletion spans two
 * callbacks: prepareForDeletion raises a flag, and didSave acts on it.
 */
#include "CoreLib/Persistence/DBTenant.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Services/StatusEffectsService.h"
#include "CoreLib/Persistence/ContextStoreAdditions.h"
#include "CoreLib/Persistence/DBAccount.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/GenericDao.h"
#include "CoreLib/Persistence/RecordFolders.h"
#include "CoreLib/Persistence/DriveFilename.h"
#include "CoreLib/Persistence/TenantActivity.h"
#include "Platform/Error.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/SecretStore.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>

namespace quorvia {

FetchRequest DBTenant::fetchRequest() { return FetchRequest{kEntityName, {}, {}, 0}; }

// SHA-256 gives 32 bytes, written as 64 lowercase hex digits. The two-digit padding matters: byte
// 0x0a must become "0a", not "a". Stored digests are matched against fresh ones, so a change of
// algorithm or format would stop existing records from being found by token.
std::string DBTenant::tokenDigest(const std::string& token)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// An empty reference means no secret was ever stored or it was removed; the store is not asked
// then.
std::optional<std::string> DBTenant::secret(const std::string& referenceKey) const
{
    auto reference = stringValue(referenceKey);
    if (reference.empty())
        return std::nullopt;
    return SecretStore::shared()->secret(reference);
}

void DBTenant::setSecret(const std::string& referenceKey, std::optional<std::string> value)
{
    auto reference = stringValue(referenceKey);
    if (!value) {
        if (!reference.empty())
            SecretStore::shared()->removeSecret(reference);
        setString(referenceKey, std::nullopt);
        return;
    }
    // A reference is made only for the first value. Later values overwrite the secret under the
    // same reference, so replacing a token leaves no old entry behind.
    if (reference.empty())
        reference = SecretStore::newReference("tenant");
    // The secret is written before the record points to it, so a new reference does not appear on
    // the record ahead of its value.
    SecretStore::shared()->setSecret(reference, *value);
    setString(referenceKey, reference);
}

void DBTenant::setTokenAccess(std::optional<std::string> token)
{
    // An empty token is not hashed: SHA-256 of no bytes is still 64 digits, and hasTokenAccess
    // would then report a token. The digest must also be taken before the next call, which moves
    // the token away.
    setString("tokenAccessHash", token ? std::optional<std::string>(token->empty() ? "" : tokenDigest(*token)) : std::nullopt);
    setSecret("tokenAccessRef", std::move(token));
}

void DBTenant::setTokenRefresh(std::optional<std::string> token) { setSecret("tokenRefreshRef", std::move(token)); }

bool DBTenant::hasTokenAccess() const { return !stringValue("tokenAccessHash").empty(); }

std::shared_ptr<DBAccount> DBTenant::account() const { return related<DBAccount>("account"); }

void DBTenant::setAccount(const std::shared_ptr<DBAccount>& account) { setRelatedObject("account", account); }

// A tenant without an account is not the default.
bool DBTenant::isDefault() const
{
    auto owner = account();
    return owner && owner->defaultTenantID() == entityID();
}

// With no stored token the result is "Bearer " with nothing after it, not an error.
std::string DBTenant::authHeader() const { return "Bearer " + tokenAccess().value_or(std::string()); }

std::string DBTenant::fullPath() const
{
    // Joining paths with an absolute right-hand side drops the left one, so the filename must be
    // relative to stay under the mount folder.
    return (std::filesystem::path(RecordFolders::of(managedObjectContext().get()).mountFolder()) / filename()).string();
}

std::vector<std::shared_ptr<DBTenant>> DBTenant::siblings() const
{
    std::vector<std::shared_ptr<DBTenant>> out;
    auto context = managedObjectContext();
    if (!context)
        return out;
    // This record is left out by address, not by entityID, which relies on the context handing out
    // this same object for its row.
    for (auto& tenant : EntityDao<DBTenant>(context, "name").findAll())
        if (tenant.get() != this)
            out.push_back(std::move(tenant));
    return out;
}

std::string DBTenant::uniqueFilename(const std::string& name) const
{
    std::string decomposed = DriveFilename::decomposed(name);
    // An unusable name gets the placeholder plus the entityID at once; siblings need no look,
    // since the identifier already tells tenants apart.
    if (DriveFilename::isUnusable(decomposed))
        return DriveFilename::shortened(DriveFilename::withIdentifier(DriveFilename::kUnnamed, entityID()));
    // The comparison uses the shortened form, so two long names that become equal only through
    // shortening still count as a clash. On a clash the identifier joins the full name and
    // shortening runs last, keeping the result within the same length rule.
    std::string candidate = DriveFilename::shortened(decomposed);
    for (const auto& sibling : siblings())
        if (sibling->filename() == candidate)
            return DriveFilename::shortened(DriveFilename::withIdentifier(decomposed, entityID()));
    return candidate;
}

bool DBTenant::hasNoSyncedContent(const std::shared_ptr<ManagedObjectContext>& mirror) const
{
    if (synced())
        return false;
    if (!mirror)
        return true;
    // The desired status counts, not the current one: an item chosen for sync but not yet
    // downloaded is already content. A fetch that returns no result reads as an empty list, which
    // makes the answer true.
    auto chosen = Predicate::equal("desiredSyncStatus", V(DesiredSyncStatusSynced)) && Predicate::equal("markedForDeletion", V(false));
    return EntityDao<DBNode>(mirror).fetchWithPredicate(chosen).value_or(std::vector<std::shared_ptr<DBNode>>{}).empty();
}

// Conflicts win over activity, and activity over the stored status. For example, a mixed tenant
// shows SyncingInUnsynced while busy and Mixed when idle, but shows Conflict in both cases if it
// has one.
int DBTenant::finderSyncStatus() const
{
    const auto& activity = TenantActivity::of(managedObjectContext().get());
    if (activity.hasConflicts(entityID()))
        return CurrentSyncStatusConflict;
    const bool syncing = activity.isSyncing(entityID());
    if (synced())
        return syncing ? CurrentSyncStatusSyncing : CurrentSyncStatusSynced;
    if (mixed())
        return syncing ? CurrentSyncStatusSyncingInUnsynced : CurrentSyncStatusMixed;
    return syncing ? CurrentSyncStatusSyncingInUnsynced : CurrentSyncStatusUnsynced;
}

namespace {

// The top-level containers not marked for deletion, collections that need opt-in left out.
std::vector<std::shared_ptr<DBIFolder>> visibleTopLevelContainers(const std::shared_ptr<ManagedObjectContext>& mirror)
{
    std::vector<std::shared_ptr<DBIFolder>> visible;
    if (!mirror)
        return visible;
    auto top = Predicate::equal("root", V(true)) && Predicate::equal("markedForDeletion", V(false));
    for (auto& container : EntityDao<DBIFolder>(mirror).fetchWithPredicate(top).value_or(std::vector<std::shared_ptr<DBIFolder>>{})) {
        // The cast gives null for a container that is not a collection, and such a container is
        // kept without the opt-in question.
        auto collection = std::dynamic_pointer_cast<DBCollection>(container);
        if (!collection || !collection->needsOptIn())
            visible.push_back(std::move(container));
    }
    return visible;
}

}  // namespace

// Synced and unsynced are returned as stored. For other values, such as mixed, the folders below
// the visible containers decide: the first explicitly synced one gives -1, none gives 0.
int DBTenant::syncStatusUI(const std::shared_ptr<ManagedObjectContext>& mirror) const
{
    int status = syncStatus();
    if (status == TenantSyncStatusSynced || status == TenantSyncStatusUnsynced)
        return status;
    for (const auto& container : visibleTopLevelContainers(mirror))
        for (const auto& folder : container->foldersRecursive())
            if (folder->explicitlySynced())
                return -1;
    return 0;
}

// Chooses between mixed and unsynced only; a synced tenant is left alone and this method never
// makes one synced.
void DBTenant::recalculateSyncStatus(const std::shared_ptr<ManagedObjectContext>& mirror, StatusEffectsService& effects)
{
    if (synced())
        return;
    auto containers = visibleTopLevelContainers(mirror);
    // With no visible containers any_of is false, so the tenant becomes unsynced. One chosen
    // container among three is enough for mixed.
    bool chosen = std::any_of(containers.begin(), containers.end(),
                              [](const auto& c) { return c->desiredSyncStatus() != DesiredSyncStatusUnsynced; });
    setSyncStatus(chosen ? TenantSyncStatusMixed : TenantSyncStatusUnsynced);
    // Effects are told even if the value did not change. shared_from_this requires that a
    // shared_ptr already owns the record.
    effects.tenantStatusChanged(std::static_pointer_cast<DBTenant>(shared_from_this()));
}

void DBTenant::childBecomeUnsynced(const std::shared_ptr<ManagedObjectContext>& mirror, StatusEffectsService& effects)
{
    QV_LOG_INFO(kLogContextPersistence, "Tenant {} - childBecomeUnsynced", X(name()));
    if (synced()) {
        QV_LOG_INFO(kLogContextPersistence, "1");
        return;
    }
    auto containers = visibleTopLevelContainers(mirror);
    // all_of is true for an empty list, so a missing mirror also ends here as unsynced.
    if (std::all_of(containers.begin(), containers.end(),
                    [](const auto& c) { return c->desiredSyncStatus() == DesiredSyncStatusUnsynced; })) {
        QV_LOG_INFO(kLogContextPersistence, "2");
        setSyncStatus(TenantSyncStatusUnsynced);
        effects.tenantStatusChanged(std::static_pointer_cast<DBTenant>(shared_from_this()));
        return;
    }
    // While a container is still in progress the stored status stays as it was and effects hear
    // nothing; a later call has to settle it.
    if (std::any_of(containers.begin(), containers.end(), [](const auto& c) { return c->syncInProgress(); }))
        return;
    QV_LOG_INFO(kLogContextPersistence, "3");
    setSyncStatus(TenantSyncStatusMixed);
    effects.tenantStatusChanged(std::static_pointer_cast<DBTenant>(shared_from_this()));
}

bool DBTenant::hasUnsyncedContent(const std::shared_ptr<ManagedObjectContext>& mirror) const
{
    if (!isMainThread())
        throw QVException(kQVIllegalInvocationException, "DBTenant.hasUnsyncedContent called on non-main thread");
    if (!mirror)
        return false;
    EntityDao<DBFile> files(mirror);
    auto notDeleted = Predicate::equal("markedForDeletion", V(false));
    // Syncing files count whatever their kind, while the second query leaves out appleDouble
    // files. A lone appleDouble file thus gives true while syncing and false when unsynced.
    if (files.countWithPredicate(Predicate::equal("currentSyncStatus", V(CurrentSyncStatusSyncing)) && notDeleted) > 0)
        return true;
    return files.countWithPredicate(Predicate::equal("currentSyncStatus", V(CurrentSyncStatusUnsynced)) && notDeleted &&
                                    Predicate::equal("appleDouble", V(false))) > 0;
}

void DBTenant::convertSyncingFilesToUnsynced(const std::shared_ptr<ManagedObjectContext>& mirror, StatusEffectsService& effects)
{
    if (!isMainThread())
        throw QVException(kQVIllegalInvocationException, "DBTenant.convertSyncingFilesToUnsynced called on non-main thread");
    if (!mirror)
        return;
    // The query covers DBNode, not just DBFile as the method's name suggests.
    auto nodes = EntityDao<DBNode>(mirror).fetchWithPredicate(
        Predicate::equal("currentSyncStatus", AttributeValue{std::int64_t{CurrentSyncStatusSyncing}}) &&
        Predicate::equal("markedForDeletion", AttributeValue{std::int64_t{0}}));
    for (const auto& node : nodes.value_or(std::vector<std::shared_ptr<DBNode>>{}))
        node->setCurrentSyncStatus(CurrentSyncStatusUnsynced, effects);
    // One save after the loop stores all the changes together.
    saveMainContext(mirror);
}

void DBTenant::willSave()
{
    // A creation date set before the first save is kept, and later saves do not touch it.
    if (isInserted() && !dateCreated())
        setPrimitiveValue("dateCreated", AttributeValue{Date::now()});
}

// Only marks the record, because the deletion can still be rolled back at this point.
void DBTenant::prepareForDeletion() { removeSecretsAfterSave_ = true; }

void DBTenant::didSave()
{
    // The secrets go once the deletion is in the store; a rolled-back delete keeps them.
    if (!removeSecretsAfterSave_ || !isInvalidated())
        return;
    // Cleared first, so a further didSave does not remove the secrets again. The loop below needs
    // the reference attributes to be readable after invalidation.
    removeSecretsAfterSave_ = false;
    for (const char* key : {"tokenAccessRef", "tokenRefreshRef"})
        if (auto reference = stringValue(key); !reference.empty())
            SecretStore::shared()->removeSecret(reference);
}

}  // namespace quorvia
