/*
 * Carries out the requests the file manager's extension sends. A handler gets the message's
 * dictionary, turns system paths into paths relative to the mount, and looks up the node or tenant
 * there through the drive's path index. Status and mount requests are answered with a message over
 * the channel; the others change offline choices, resolve a conflict or open the link window.
 * Requests with missing or mistyped fields get no error reply.
 */
#include "CoreLib/Finder/MessageHandlers.h"

#include "CoreLib/Base/Alerts.h"
#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/DataProvider/Root/OrphanedContent.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"
#include "CoreLib/DataProvider/Root/OfflineChoice.h"
#include "CoreLib/Finder/AppCommChannel.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBNode.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/VFS/DBPathHelper.h"
#include "CoreLib/VFS/VFS.h"
#include "Platform/Log.h"
#include "Platform/Reachability.h"

namespace quorvia {

namespace {

// The drive's own path index while it runs; a fresh one over the same stores otherwise.
template <class Lookup>
auto withPathHelper(Lookup lookup)
{
    if (auto drive = std::dynamic_pointer_cast<VFS>(ServiceRegistry::shared().vfs()))
        return lookup(drive->pathHelper());
    // This helper dies on return, so a lookup must hand back a result that does not refer to it.
    DBPathHelper helper(DriveEnvironment::fromRegistry());
    return lookup(helper);
}

// Tells the levels of the drive apart: the handlers take a count of 2 as a tenant's folder and a
// higher one as a node inside it.
std::size_t componentCount(const std::string& relativePath) { return PathUtil::pathComponents(relativePath).size(); }

// Clean-up after offline choices changed: content nobody needs goes, the status icon and the
// badges follow.
void afterOfflineChoices(AppCommChannel& channel)
{
    // Runs once per request, after all its paths, and also when none of them led to a change.
    removeOrphanedContent(ServiceRegistry::shared());
    if (auto popover = ServiceRegistry::shared().popoverManager())
        popover->refreshSyncingState();
    channel.reloadData();
}

// Null for a tenant without a manager, so callers check the result or pass the null on.
std::shared_ptr<SyncManagerService> syncManagerOf(const std::string& tenantID)
{
    auto manager = TenantManager::forTenant(tenantID);
    return manager ? manager->sync() : nullptr;
}

}  // namespace

std::optional<std::string> MessageHandler::normalized(const std::string& path)
{
    return PathUtil::normalizedSystemPath(path, ServiceRegistry::shared().context()->mountPath());
}

std::shared_ptr<DBNode> MessageHandler::nodeAt(const std::string& relativePath)
{
    return withPathHelper([&](DBPathHelper& helper) { return helper.nodeFromPath(relativePath); });
}

std::optional<std::string> MessageHandler::tenantIDAt(const std::string& relativePath)
{
    return withPathHelper([&](DBPathHelper& helper) { return helper.tenantIDFromPath(relativePath); });
}

// A value of another type is treated like a missing key, so callers have one case to handle.
std::optional<std::string> MessageHandler::text(const ValueMap& payload, const std::string& key)
{
    const Value* value = payload.find(key);
    if (!value)
        return std::nullopt;
    if (const auto* string = std::get_if<std::string>(value))
        return *string;
    return std::nullopt;
}

// All or nothing: a single item that is not a string empties the result, so a malformed request is
// not carried out in part. "/a" followed by the number 5 gives no paths, not one.
std::vector<std::string> MessageHandler::paths(const ValueMap& payload)
{
    const Value* value = payload.find("paths");
    const ValueList* list = value ? listValue(*value) : nullptr;
    if (!list)
        return {};
    std::vector<std::string> found;
    for (const auto& item : *list) {
        const auto* string = std::get_if<std::string>(&item);
        if (!string)
            return {};
        found.push_back(*string);
    }
    return found;
}

void AMHRequestMountPath::handle(const ValueMap&)
{
    auto& registry = ServiceRegistry::shared();
    // Without a general store the list stays empty, and the mount path is still sent.
    ValueList users;
    if (auto general = GeneralStore::daoOf(registry))
        for (const auto& tenant : general->tenant().findAll())
            users.push_back(ValueMap{{"tenantName", tenant->name()}, {"userRole", tenant->userRole()}, {"userID", tenant->userID()}});
    channel().send(kMessageMountPathDefined, {{"path", registry.context()->mountPath()}, {"users", std::move(users)}});
}

void AMHRequestCloudViewStatus::handle(const ValueMap&)
{
    auto drive = ServiceRegistry::shared().vfs();
    // With no drive registered the answer is false rather than no answer.
    channel().send(kMessageCloudViewStatusUpdated, {{"status", drive && drive->cloudViewEnabled()}});
}

void AMHRequestStatusForURL::handle(const ValueMap& payload)
{
    auto path = text(payload, "path");
    if (!path)
        return;
    auto relative = normalized(*path);
    // The root of the drive has no status of its own, and its request ends here without a reply.
    if (!relative || *relative == "/")
        return;
    if (auto node = nodeAt(*relative)) {
        // The receiver gets these four by position, so their order is part of the message: type,
        // shown status, desired status, owner. A node without an owner sends an empty string to
        // keep the count at four.
        ValueList entry{std::int64_t{node->type()}, std::int64_t{AppCommChannel::shownStatus(*node)},
                        std::int64_t{node->desiredSyncStatus()}, node->nodeOwner().value_or("")};
        // The reply is keyed by the path as the request spelled it, not by the normalized one, so
        // the asker can match the two.
        channel().send(kMessageURLStatusUpdated, {{"paths", ValueMap{{*path, std::move(entry)}}}});
        return;
    }
    // Tried only after the node lookup found nothing. A deeper path that is unknown is logged and
    // gets no reply.
    if (componentCount(*relative) == 2)
        if (auto tenantID = tenantIDAt(*relative)) {
            processTenantPath(*path, *tenantID);
            return;
        }
    QV_LOG_WARN(kLogContextFinder, "Requested status for unknown path: {}", X(*relative));
}

void AMHRequestStatusForURL::processTenantPath(const std::string& path, const std::string& tenantID)
{
    auto manager = TenantManager::forTenant(tenantID);
    auto tenant = manager ? manager->tenant() : nullptr;
    if (!tenant)
        return;
    // Same four positions as a node's entry: the tenant's Finder status stands as the shown one,
    // its sync status as the desired one, and the owner is empty.
    ValueList entry{std::int64_t{NodeTypeTenant}, std::int64_t{tenant->finderSyncStatus()}, std::int64_t{tenant->syncStatus()},
                    std::string()};
    channel().send(kMessageURLStatusUpdated, {{"paths", ValueMap{{path, std::move(entry)}}}});
}

void AMHSyncNode::handle(const ValueMap& payload)
{
    for (const auto& path : paths(payload)) {
        // A path that cannot be normalized is passed over and the remaining ones are still
        // handled.
        auto relative = normalized(path);
        if (!relative)
            continue;
        if (componentCount(*relative) > 2) {
            // A deep path with no node is skipped; it does not fall back to syncing the whole
            // tenant. The temporary manager pointer lives until the call to `keep` has returned.
            if (auto node = nodeAt(*relative))
                OfflineChoice::keep(node, syncManagerOf(node->tenantID()).get());
        } else if (auto tenantID = tenantIDAt(*relative)) {
            if (auto sync = syncManagerOf(*tenantID))
                sync->syncTenant();
        }
    }
    afterOfflineChoices(channel());
}

void AMHUnsyncNode::handle(const ValueMap& payload)
{
    for (const auto& path : paths(payload)) {
        auto relative = normalized(path);
        if (!relative)
            continue;
        if (componentCount(*relative) > 2) {
            if (auto node = nodeAt(*relative)) {
                // Releasing a node also needs the effects object of its tenant, built afresh for
                // each node, which keeping one does not.
                auto effects = SyncStatusEffects::forTenant(node->tenantID(), ServiceRegistry::shared());
                OfflineChoice::release(node, syncManagerOf(node->tenantID()).get(), effects);
            }
        } else if (auto tenantID = tenantIDAt(*relative)) {
            // Nodes chosen one by one stay offline.
            if (auto sync = syncManagerOf(*tenantID))
                sync->unsyncTenantIncludingExplicitlySyncedNodes(false);
        }
    }
    afterOfflineChoices(channel());
}

void AMHResolveConflict::handle(const ValueMap& payload)
{
    auto method = text(payload, "method");
    auto url = text(payload, "url");
    if (!method || !url)
        return;
    // An unusable path and an unknown node end the same way, with nothing resolved and nothing
    // logged.
    auto relative = normalized(*url);
    auto node = relative ? nodeAt(*relative) : nullptr;
    if (!node)
        return;
    auto manager = TenantManager::forTenant(node->tenantID());
    auto conflicts = manager ? manager->conflictManager() : nullptr;
    // One log line covers both a tenant without a conflict manager and a method that `resolve`
    // turned down.
    if (!conflicts || !conflicts->resolve(*method, node))
        QV_LOG_INFO(kLogContextFinder, "No conflict resolver \"{}\" for {}", *method, X(*relative));
}

void AMHLink::handle(const ValueMap& payload)
{
    auto path = text(payload, "path");
    // A missing path, one that cannot be normalized and one without a node all fall through to the
    // same check below.
    auto relative = path ? normalized(*path) : std::nullopt;
    auto node = relative ? nodeAt(*relative) : nullptr;
    if (!node) {
        QV_LOG_INFO(kLogContextFinder, "AMHLink: node is nil for {}", X(path.value_or("")));
        return;
    }
    auto reachability = ServiceRegistry::shared().context()->reachability();
    // Only a known lack of connection stops the request; without a reachability object the link
    // window is opened anyway.
    if (reachability && !reachability->reachable()) {
        Alerts::showAlertWithTitle(L("title", "Link"), L("need.internet.connection", "Common"), nullptr);
        return;
    }
    showLinkViewFor(node);
}

void AMHLink::showLinkViewFor(const std::shared_ptr<DBNode>& node)
{
    // The callback may be left empty in the environment, and calling an empty std::function would
    // throw.
    if (const auto& show = channel().environment().showLinkView)
        show(node->tenantID(), node->entityID());
}

}  // namespace quorvia
