/*
 * Turns the waits reported by the notification manager into desktop notifications over D-Bus. The
 * constructor registers show and withdraw callbacks that hop to the main thread, where the map
 * from key to server id is read and changed. The server answers a notify call later, so an entry
 * starts with id 0 and gets its id in the reply handler. A withdrawal that comes before that
 * answer is only marked and carried out by the handler. Entries leave the map when the wait ends,
 * when the call fails or when the server reports the notice closed.
 */
#include "UI/WaitNotifier.h"

#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Theme.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "UI/DesktopNotifications.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

namespace quorvia {

WaitNotifier::WaitNotifier(ServiceRegistry& registry, QDBusConnection bus, QObject* parent)
    : QObject(parent), registry_(registry), bus_(std::move(bus))
{
    bus_.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(notificationClosed(uint, uint)));
    // The callbacks may run after this object is gone, so they hold a guarded pointer and test it
    // on the main thread, just before use.
    QPointer<WaitNotifier> self(this);
    if (auto notices = registry_.uiNotificationManager())
        notices->setWaitDelivery({.show = [self](const std::string& key, const std::string& text) {
                                      onMain([self, key, text] {
                                          if (self)
                                              self->show(key, text);
                                      });
                                  },
                                  .withdraw = [self](const std::string& key) {
                                      onMain([self, key] {
                                          if (self)
                                              self->withdraw(key);
                                      });
                                  }});
}

WaitNotifier::~WaitNotifier()
{
    // Empty callbacks replace ours, so the manager keeps none that belong to a destroyed notifier.
    if (auto notices = registry_.uiNotificationManager())
        notices->setWaitDelivery({});
}

void WaitNotifier::show(const std::string& key, const std::string& text)
{
    // A new key gets an entry with id 0, which asks the server for a fresh notice. A key whose
    // notice already has an id, say 17, sends 17 as replacesID and the text changes in place.
    // Clearing the mark revives a wait that was withdrawn but not yet answered.
    auto& shown = shown_[key];
    shown.withdrawn = false;
    auto theme = registry_.theme();
    // The text is the notice's summary, as the client's other one-line notices.
    const DesktopNotice notice{.applicationName = QString::fromStdString(theme ? theme->productName() : std::string("Quorvia")),
                               .replacesID = shown.id,
                               .summary = QString::fromStdString(text)};
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(DesktopNotifications::notifyCall(bus_, notice)), this);
    // The key is captured by value and looked up again, because the entry may be erased before the
    // answer arrives.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, key](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        QDBusPendingReply<uint> reply = *finished;
        auto found = shown_.find(key);
        if (found == shown_.end())
            return;
        if (reply.isError()) {
            QV_LOG_WARN(kLogContextUI, "No desktop notification of a wait: {}", reply.error().message().toStdString());
            // Without a notice there is nothing to close later, so the entry goes and the next
            // show starts from id 0.
            shown_.erase(found);
            return;
        }
        found->second.id = reply.value();
        if (found->second.withdrawn) {
            close(found->second.id);
            shown_.erase(found);
        }
    });
}

void WaitNotifier::withdraw(const std::string& key)
{
    auto found = shown_.find(key);
    if (found == shown_.end())
        return;
    // No id yet means there is nothing to name in a close call; the reply handler sees the mark
    // and closes the notice then.
    if (found->second.id == 0) {
        found->second.withdrawn = true;
        return;
    }
    close(found->second.id);
    shown_.erase(found);
}

void WaitNotifier::close(uint id)
{
    QV_LOG_INFO(kLogContextUI, "A wait is over: its notice is withdrawn.");
    bus_.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface, "CloseNotification") << id);
}

void WaitNotifier::notificationClosed(uint id, uint)
{
    // Closed by the person or the server: a later telling of the wait shows anew.
    for (auto it = shown_.begin(); it != shown_.end(); ++it)
        if (it->second.id == id) {
            shown_.erase(it);
            return;
        }
}

}  // namespace quorvia
