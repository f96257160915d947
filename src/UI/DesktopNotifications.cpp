#include "UI/DesktopNotifications.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace quorvia {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Short: the question is asked on the main thread, and a hung server must not freeze the window.
constexpr int kCapabilitiesMilliseconds = 1000;

QMutex capabilitiesMutex;
// Per connection and unique bus name of the server: a restarted or replaced server is asked again.
QHash<QString, bool> readsMarkupByOwner;

}  // namespace

bool DesktopNotifications::serverReadsBodyMarkup(const QDBusConnection& bus)
{
    auto* interface = bus.interface();
    const QDBusReply<QString> owner = interface ? interface->serviceOwner(kService) : QDBusReply<QString>();
    const QString key = owner.isValid() && !owner.value().isEmpty() ? bus.name() + ' ' + owner.value() : QString();
    if (!key.isEmpty()) {
        QMutexLocker lock(&capabilitiesMutex);
        if (auto known = readsMarkupByOwner.constFind(key); known != readsMarkupByOwner.constEnd())
            return *known;
    }
    const QDBusMessage answer = bus.call(QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities"),
                                         QDBus::Block, kCapabilitiesMilliseconds);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty())
        return true;
    const bool readsMarkup = answer.arguments().constFirst().toStringList().contains("body-markup");
    if (!key.isEmpty()) {
        QMutexLocker lock(&capabilitiesMutex);
        readsMarkupByOwner.insert(key, readsMarkup);
    }
    return readsMarkup;
}

QDBusMessage DesktopNotifications::notifyCall(const QDBusConnection& bus, const DesktopNotice& notice)
{
    const QString body = serverReadsBodyMarkup(bus) ? notice.body.toHtmlEscaped() : notice.body;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
    call << notice.applicationName << notice.replacesID << notice.icon << notice.summary << body << notice.actions
         << notice.hints << notice.expireTimeout;
    return call;
}

void showDesktopNotification(const QString& applicationName, const QString& text, const QDBusConnection& bus)
{
    // The text is the notice's summary (plain text on every server), with no body.
    bus.asyncCall(DesktopNotifications::notifyCall(bus, DesktopNotice{.applicationName = applicationName, .summary = text}));
}

void showFailureNotification(const QString& applicationName, const QString& summary, const QString& body,
                             const QDBusConnection& bus)
{
    bus.asyncCall(DesktopNotifications::notifyCall(
        bus, DesktopNotice{.applicationName = applicationName, .icon = "com.quorvia.Quorvia", .summary = summary, .body = body}));
}

}  // namespace quorvia
