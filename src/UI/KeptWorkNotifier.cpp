/*
 * Turns notices of kept work into desktop notifications over D-Bus and acts on the user's
 * response. The constructor subscribes to the server's signals, watches for a server to appear and
 * installs a delivery callback that moves to the main thread before show runs. show sends without
 * blocking; the reply settles the notice's answered callback and gives the id under which the
 * folder is stored. The two slots later use that id to open the folder or forget it.
 */
#include "UI/KeptWorkNotifier.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Services/WorkspaceService.h"
#include "CoreLib/Base/Theme.h"
#include "CoreLib/DataProvider/Root/ServiceRemoval.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "UI/DesktopNotifications.h"

#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

namespace quorvia {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

KeptWorkNotifier::KeptWorkNotifier(ServiceRegistry& registry, QDBusConnection bus, QObject* parent)
    : QObject(parent), registry_(registry), bus_(std::move(bus))
{
    // These connections are matched by signature text at run time, so renaming a slot or changing
    // its parameter types breaks them without a compile error.
    bus_.connect(kService, kPath, kInterface, "ActionInvoked", this, SLOT(actionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(notificationClosed(uint, uint)));
    // A server that appears hears what nobody heard before.
    auto* watcher = new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this,
            [this] { ServiceRemoval::tellPendingNotices(registry_); });
    // The guard is tested inside the queued call, because the notifier may be destroyed between
    // queueing and running. The notice is captured by value so that it outlives the reference
    // passed in.
    QPointer<KeptWorkNotifier> self(this);
    if (auto notices = registry_.uiNotificationManager())
        notices->setKeptDelivery([self](const QVUINotificationManager::KeptWork& notice) {
            onMain([self, notice] {
                if (self)
                    self->show(notice);
            });
        });
}

// Takes the callback back from the manager; calls already queued are stopped by the guard they
// carry.
KeptWorkNotifier::~KeptWorkNotifier()
{
    if (auto notices = registry_.uiNotificationManager())
        notices->setKeptDelivery(nullptr);
}

void KeptWorkNotifier::show(const QVUINotificationManager::KeptWork& notice)
{
    // The list alternates action key and label. Without a folder it stays empty, so no button is
    // offered, and the reply handler stores nothing either.
    QStringList actions;
    if (!notice.folder.empty())
        actions << kOpenFolderAction << tr("Open folder");
    // Resident and never expiring: the person may come back to it long after.
    const QVariantMap hints{{"resident", true}, {"urgency", QVariant::fromValue<uchar>(1)}};
    auto theme = registry_.theme();
    const DesktopNotice desktopNotice{.applicationName = q(theme ? theme->productName() : std::string("Quorvia")),
                                      .icon = "com.quorvia.Quorvia",
                                      .summary = q(notice.summary),
                                      .body = q(notice.body),
                                      .actions = actions,
                                      .hints = hints,
                                      .expireTimeout = 0};
    // Sent asynchronously so that a slow server does not hold up the main thread. The watcher is a
    // child of this object and the handler is tied to it, so a reply that comes after destruction
    // is dropped and answered is not called.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(DesktopNotifications::notifyCall(bus_, desktopNotice)), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, folder = notice.folder, answered = notice.answered](QDBusPendingCallWatcher* finished) {
                // Deleted later rather than at once, because the watcher is still emitting the
                // signal that led here.
                finished->deleteLater();
                QDBusPendingReply<uint> reply = *finished;
                // Heard only when the server took it and answered with its identifier.
                if (answered)
                    answered(!reply.isError());
                if (reply.isError()) {
                    QV_LOG_WARN(kLogContextUI, "No desktop notification of kept work: {}",
                                reply.error().message().toStdString());
                    return;
                }
                // The server assigns the id, so the folder can be tied to its notification only
                // after a successful reply.
                if (!folder.empty())
                    folders_[reply.value()] = folder;
            });
}

void KeptWorkNotifier::actionInvoked(uint id, const QString& actionKey)
{
    // The signal can also report notifications of other applications; their ids are normally not
    // in the map and are passed over here.
    auto found = folders_.find(id);
    if (found == folders_.end() || actionKey != kOpenFolderAction)
        return;
    QV_LOG_INFO(kLogContextUI, "Opening the folder of kept work {}.", X(found->second));
    if (auto workspace = registry_.workspace())
        workspace->openFile(found->second);
}

// Keeps the map to notifications still open. An unknown id is harmless, since erase then does
// nothing.
void KeptWorkNotifier::notificationClosed(uint id, uint) { folders_.erase(id); }

}  // namespace quorvia
