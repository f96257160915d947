#include "UI/ConflictNotifier.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/ConflictNotifications.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Theme.h"
#include "CoreLib/Conflicts/ConflictResolution.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/DocumentDao.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include <vector>

namespace quorvia {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Who made each conflict's server version, as the timeline named them; kept for the life of the
// process (the mirror records the version and name, not the person).
std::map<std::pair<std::string, std::string>, std::string>& creators()
{
    static std::map<std::pair<std::string, std::string>, std::string> known;
    return known;
}

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

ConflictNotifier::ConflictNotifier(ServiceRegistry& registry, QDBusConnection bus, QObject* parent)
    : QObject(parent), registry_(registry), bus_(std::move(bus))
{
    bus_.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(actionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(notificationClosed(uint, uint)));
    auto& center = registry_.notificationCenter();
    center.addObserver(this, kDocumentConflictedNotification,
                       [this](const Notification& notification) { documentConflicted(notification); });
    center.addObserver(this, kLogoutStartedNotification, [this](const Notification&) { withdrawAll(); });
    center.addObserver(this, kVFSMountCompletedNotification, [this](const Notification&) { driveMounted(); });
}

ConflictNotifier::~ConflictNotifier()
{
    registry_.notificationCenter().removeObserver(this);
}

std::string ConflictNotifier::authorOf(const std::string& tenantID, const std::string& documentID)
{
    auto found = creators().find({tenantID, documentID});
    const std::string creator = found == creators().end() ? std::string() : found->second;
    if (creator.empty())
        return L("conflict.author.unknown", "Main");
    auto manager = TenantManager::forTenant(tenantID);
    auto tenant = manager ? manager->tenant() : nullptr;
    if (tenant && tenant->userID() == creator)
        return L("conflict.author.you", "Main");
    return creator;
}

void ConflictNotifier::documentConflicted(const Notification& notification)
{
    const std::string tenantID = stringValue(notification.userInfo, "tenantID").value_or("");
    const std::string documentID = stringValue(notification.userInfo, "documentID").value_or("");
    creators()[{tenantID, documentID}] = stringValue(notification.userInfo, "creator").value_or("");
    show(tenantID, documentID, integerValue(notification.userInfo, "version").value_or(0));
}

void ConflictNotifier::driveMounted()
{
    // Conflicts outlive the client: those still open are shown again at every mount.
    for (const auto& [tenantID, service] : registry_.tenants()) {
        auto manager = std::dynamic_pointer_cast<TenantManager>(service);
        auto dao = manager ? manager->dao() : nullptr;
        for (const auto& document : dao ? dao->document().findConflicted() : DocumentDao::List{})
            if (document)
                show(tenantID, document->entityID(), document->remoteConflictVersion().value_or(0));
    }
}

void ConflictNotifier::show(const std::string& tenantID, const std::string& documentID, std::int64_t version)
{
    auto file = ConflictResolution::firstFileOfDocument(tenantID, documentID);
    if (!file)
        return;

    uint replaces = 0;
    for (const auto& [id, key] : shown_)
        if (key == DocumentKey{tenantID, documentID})
            replaces = id;
    const std::string title = localizedFormat("conflict.notice.title", "Main", file->filename());
    const std::string body = localizedFormat("conflict.notice.body", "Main", std::to_string(version),
                                             authorOf(tenantID, documentID), file->fullPath());
    const QStringList actions{kKeepMineAction, q(L("conflict.keep.mine", "Main")), kTakeTheirsAction,
                              q(L("conflict.take.theirs", "Main"))};
    // Resident: the notification stays until the user chooses, also on servers that would
    // otherwise drop it after a while.
    const QVariantMap hints{{"resident", true}, {"urgency", QVariant::fromValue<uchar>(1)}};
    auto theme = registry_.theme();
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    call << q(theme ? theme->productName() : std::string("Quorvia")) << replaces << QString("com.quorvia.Quorvia")
         << q(title) << q(body) << actions << hints << 0;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, key = DocumentKey{tenantID, documentID}, replaces](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                QDBusPendingReply<uint> reply = *finished;
                if (reply.isError()) {
                    QV_LOG_WARN(kLogContextUI, "No desktop notification of the conflict of {}: {}", X(key.second),
                                reply.error().message().toStdString());
                    return;
                }
                shown_.erase(replaces);
                shown_[reply.value()] = key;
            });
}

void ConflictNotifier::actionInvoked(uint id, const QString& actionKey)
{
    auto found = shown_.find(id);
    if (found == shown_.end())
        return;
    const auto [tenantID, documentID] = found->second;
    const char* method = actionKey == kKeepMineAction ? "commit" : actionKey == kTakeTheirsAction ? "revert" : nullptr;
    if (!method)
        return;
    shown_.erase(found);
    QV_LOG_INFO(kLogContextUI, "Conflict of {}: {} chosen in its notification.", X(documentID), method);
    ConflictResolution::resolveDocument(method, tenantID, documentID);
    // Servers close a non-resident notification after an action themselves; this one stays.
    bus_.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification") << id);
}

void ConflictNotifier::notificationClosed(uint id, uint)
{
    shown_.erase(id);
}

void ConflictNotifier::withdrawAll()
{
    for (const auto& [id, key] : shown_)
        bus_.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification") << id);
    shown_.clear();
    creators().clear();
}

}  // namespace quorvia
