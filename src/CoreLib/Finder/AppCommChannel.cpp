#include "CoreLib/Finder/AppCommChannel.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Finder/MessageHandlers.h"
#include "CoreLib/Persistence/DBIFolder.h"
#include "CoreLib/Persistence/DBNode.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Debouncer.h"
#include "Platform/GlobalQueue.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/RepeatingTimer.h"
#include "Platform/SerialQueue.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace quorvia {

namespace {

Value toValue(const nlohmann::json& json)
{
    switch (json.type()) {
    case nlohmann::json::value_t::string:
        return json.get<std::string>();
    case nlohmann::json::value_t::boolean:
        return json.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return json.get<std::int64_t>();
    case nlohmann::json::value_t::number_float:
        return json.get<double>();
    case nlohmann::json::value_t::array: {
        ValueList list;
        for (const auto& item : json)
            list.push_back(toValue(item));
        return list;
    }
    case nlohmann::json::value_t::object: {
        ValueMap map;
        for (const auto& [key, item] : json.items())
            map[key] = toValue(item);
        return map;
    }
    default:
        return {};
    }
}

// Bookmark edits rewrite one file: they run one after another, never two at once.
SerialQueue& bookmarkQueue()
{
    // Never destroyed: the drive's end may post to it while the process exits.
    static auto* queue = new SerialQueue("Finder-Favorites-Queue");
    return *queue;
}

// The paths whose badges leave in one message.
constexpr std::size_t kBadgesPerMessage = 200;

}  // namespace

AppCommChannel::AppCommChannel(Environment environment)
    : environment_(std::move(environment)), debouncer_(std::make_unique<Debouncer>())
{
}

AppCommChannel::~AppCommChannel() = default;

const std::map<std::string, std::unique_ptr<MessageHandler>>& AppCommChannel::messageHandlers()
{
    if (messageHandlers_.empty()) {
        messageHandlers_[kMessageRequestMountPath] = std::make_unique<AMHRequestMountPath>(*this);
        messageHandlers_[kMessageRequestCloudViewStatus] = std::make_unique<AMHRequestCloudViewStatus>(*this);
        messageHandlers_[kMessageRequestStatusForURL] = std::make_unique<AMHRequestStatusForURL>(*this);
        messageHandlers_[kMessageSyncNode] = std::make_unique<AMHSyncNode>(*this);
        messageHandlers_[kMessageUnsyncNode] = std::make_unique<AMHUnsyncNode>(*this);
        messageHandlers_[kMessageResolveConflict] = std::make_unique<AMHResolveConflict>(*this);
        messageHandlers_[kMessageLink] = std::make_unique<AMHLink>(*this);
    }
    return messageHandlers_;
}

void AppCommChannel::setup()
{
    assertMain();
    if (environment_.transport) {
        std::weak_ptr<AppCommChannel> weak = weak_from_this();
        for (const auto& [name, handler] : messageHandlers()) {
            if (!listening_.insert(name).second)
                continue;
            environment_.transport->listen(name, [weak](const std::string& message, const std::optional<std::string>& text) {
                if (auto self = weak.lock())
                    self->messageReceived(message, text);
            });
        }
        if (!std::exchange(watchingListeners_, true))
            environment_.transport->watchListeners([weak] {
                if (auto self = weak.lock())
                    self->heardTenants_.clear();
            });
    }
    // A listener that comes later hears every tenant's badge at the timeline's next round.
    heardTenants_.clear();
    std::weak_ptr<AppCommChannel> weak = weak_from_this();
    timer_ = std::make_unique<RepeatingTimer>(kFinderSyncUpdateInterval, [weak] {
        if (auto self = weak.lock())
            self->tick();
    });
    timer_->start();
}

void AppCommChannel::send(const std::string& message, const UserInfo& data)
{
    if (!environment_.transport)
        return;
    environment_.transport->post(message, data);
    if (message != kMessageURLStatusUpdated)
        return;
    if (const ValueMap* paths = mapValue(data, "paths"))
        for (const auto& [path, entry] : *paths)
            if (const ValueList* fields = listValue(entry); fields && !fields->empty() && integerValue((*fields)[0]) == NodeTypeTenant)
                heardTenants_[path] = entry;
}

int AppCommChannel::shownStatus(const DBNode& node)
{
    const auto* container = dynamic_cast<const DBIFolder*>(&node);
    auto drive = container ? ServiceRegistry::shared().vfs() : nullptr;
    if (drive && drive->hasConflicts()) {
        auto manager = TenantManager::forTenant(node.tenantID());
        auto conflicts = manager ? manager->conflictManager() : nullptr;
        if (conflicts && conflicts->hasConflicts() && conflicts->hasConflictsForAncestor(*container))
            return CurrentSyncStatusConflict;
    }
    return node.finderSyncStatus();
}

void AppCommChannel::updateNode(const std::shared_ptr<DBNode>& node)
{
    if (!node || node->filename().empty()) {
        QV_LOG_WARN(kLogContextFinder, "Encountered invalid (sort of nil) node. Returning.");
        return;
    }
    queuedUpdates_[node->fullPath()] = ValueList{std::int64_t{node->type()}, std::int64_t{shownStatus(*node)},
                                                 std::int64_t{node->desiredSyncStatus()}, node->nodeOwner().value_or("")};
    wakeTimer();
}

void AppCommChannel::updateTenant(const std::shared_ptr<DBTenant>& tenant, int status)
{
    if (!tenant)
        return;
    auto path = ServiceRegistry::shared().context()->mountDirectoryForTenant(tenant->entityID());
    if (!path)
        return;
    Value entry = ValueList{std::int64_t{NodeTypeTenant}, std::int64_t{status}, std::int64_t{tenant->syncStatus()}, std::string()};
    if (auto heard = heardTenants_.find(*path); heard != heardTenants_.end() && heard->second == entry) {
        queuedUpdates_.erase(*path);  // back to what was sent: a change queued meanwhile is void
        return;
    }
    queuedUpdates_[*path] = std::move(entry);
    wakeTimer();
}

void AppCommChannel::wakeTimer()
{
    if (!timer_ || timer_->isRunning() || flushPosted_)
        return;
    // The timeline queues the tenants' badges every few seconds on a wakeup of its own; after a
    // quiet interval they leave at the end of that turn, where a timer that never rested could
    // have ticked, instead of waking the loop once more an interval later.
    if (mainQueue().now() - lastSend_ >= kFinderSyncUpdateInterval) {
        flushPosted_ = true;
        std::weak_ptr<AppCommChannel> weak = weak_from_this();
        mainQueue().async([weak] {
            if (auto self = weak.lock()) {
                self->flushPosted_ = false;
                self->tick();
            }
        });
        return;
    }
    timer_->start();
}

void AppCommChannel::tick()
{
    // The timer rests from the send that emptied the queue (not one round later: each round is
    // a wakeup). An update within an interval of a send starts it again and goes out one
    // interval later, so sends stay an interval apart.
    if (timer_)
        timer_->stop();
    if (queuedUpdates_.empty())
        return;
    lastSend_ = mainQueue().now();
    // A busy sync queues the badges of thousands of paths a tick: they leave a share a message,
    // each message its own turn, so that no caller of the main thread waits behind all of them.
    // A tick while earlier shares still wait queues behind them: a path's newer badge never
    // leaves before its older one (a tick's paths never join an earlier tick's share).
    bool fresh = true;
    for (auto& entry : queuedUpdates_) {
        if (fresh || unsentBadges_.back().size() >= kBadgesPerMessage)
            unsentBadges_.emplace_back();
        fresh = false;
        unsentBadges_.back().insert(unsentBadges_.back().end(), std::move(entry));
    }
    queuedUpdates_.clear();
    if (!badgesPosted_)
        sendBadges();
}

void AppCommChannel::sendBadges()
{
    UserInfo share = std::move(unsentBadges_.front());
    unsentBadges_.pop_front();
    send(kMessageURLStatusUpdated, {{"paths", ValueMap{std::move(share)}}});
    if (unsentBadges_.empty())
        return;
    badgesPosted_ = true;
    std::weak_ptr<AppCommChannel> weak = weak_from_this();
    mainQueue().async([weak] {
        if (auto self = weak.lock()) {
            self->badgesPosted_ = false;
            self->sendBadges();
        }
    });
}

void AppCommChannel::reloadData()
{
    std::weak_ptr<AppCommChannel> weak = weak_from_this();
    debouncer_->debounce(kThrottleBlockPersistExeCommands, 0.5, [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        QV_LOG_INFO(kLogContextFinder, "Reloading Finder statuses");
        self->send(kMessageReloadData, {});
    });
}

void AppCommChannel::invalidateContainer(const std::string& path)
{
    if (path.empty()) {
        QV_LOG_WARN(kLogContextCore, "AppCommChannel: invalidateContainer invoked with NULL path.");
        return;
    }
    send(kMessageInvalidateContainer, {{"paths", ValueList{path}}});
}

void AppCommChannel::openFolder(const std::string& path)
{
    if (environment_.transport)
        environment_.transport->openFolder(path);
}

void AppCommChannel::terminateExtension()
{
    if (environment_.terminateExtension)
        environment_.terminateExtension();
}

void AppCommChannel::restartExtension()
{
    if (environment_.restartExtension)
        environment_.restartExtension();
}

void AppCommChannel::driveMounted(const std::string& mountPath)
{
    if (environment_.restartExtensionIfNeeded)
        environment_.restartExtensionIfNeeded();
    setup();
    if (auto bookmark = environment_.bookmarkDrive; bookmark) {
        auto remove = environment_.removeBookmark;
        bookmarkQueue().async([remove, bookmark, mountPath] {
            if (remove)
                remove(mountPath);
            bookmark(mountPath);
        });
    }
}

void AppCommChannel::driveUnmounted(const std::string& mountPath)
{
    if (auto remove = environment_.removeBookmark; remove)
        bookmarkQueue().async([remove, mountPath] { remove(mountPath); });
}

void AppCommChannel::messageReceived(const std::string& name, const std::optional<std::string>& text)
{
    assertMain();
    if (!text) {
        QV_LOG_ERROR(kLogContextFinder, "Error reading JSON: {}, error: {}", "(null)", "the message carries no text");
        return;
    }
    nlohmann::json json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        QV_LOG_ERROR(kLogContextFinder, "Error reading JSON: {}, error: {}", X(*text),
                     json.is_discarded() ? "not valid JSON" : "not a dictionary");
        return;
    }
    const auto& handlers = messageHandlers();
    auto found = handlers.find(name);
    if (found == handlers.end()) {
        QV_LOG_WARN(kLogContextFinder, "Unsupported incoming message: {}", name);
        return;
    }
    auto payload = toValue(json);
    found->second->handle(*mapValue(payload));
}

}  // namespace quorvia
