#include "UI/DesktopNotifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QStringList>
#include <QVariantMap>

namespace quorvia {

void showDesktopNotification(const QString& applicationName, const QString& text)
{
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                       "org.freedesktop.Notifications", "Notify");
    // The text is the notification's only content: no separate title.
    call << applicationName << uint(0) << QString() << text << QString() << QStringList() << QVariantMap() << -1;
    QDBusConnection::sessionBus().asyncCall(call);
}

}  // namespace quorvia
