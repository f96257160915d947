#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace quorvia {

// One desktop notice as the client means it: every text as typed (names the service gives
// included); the call below makes it safe for the server that shows it.
struct DesktopNotice {
    QString applicationName{};
    uint replacesID = 0;
    QString icon{};
    QString summary{};
    QString body{};
    QStringList actions{};
    QVariantMap hints{};
    int expireTimeout = -1;
};

class DesktopNotifications {
public:
    // The org.freedesktop.Notifications Notify call every notice of the client goes through. A
    // server that reads markup in bodies ("body-markup") gets the body escaped, so that a name
    // with "&" or "<b>" shows as typed; any other server gets it as typed. Summaries are plain
    // text for every server and are never escaped. The caller sends the call (and may follow
    // its reply, the notification's identifier).
    static QDBusMessage notifyCall(const QDBusConnection& bus, const DesktopNotice& notice);

    // Whether the notification server now on the bus reads markup in bodies. Never waits: the
    // server is asked once, in the background, and again when a server appears on the name;
    // until it answers (and when it never does) it counts as reading markup: an escaped body is
    // at worst shown with its entities, an unescaped one may be read as a link.
    static bool serverReadsBodyMarkup(const QDBusConnection& bus);
    // Asks the server now, so that the first notice finds the answer; any thread.
    static void watchServer(const QDBusConnection& bus);
    // The server's answer once it came; and how many times servers of the bus were asked.
    static std::optional<bool> knownBodyMarkup(const QDBusConnection& bus);
    static int capabilityQuestions(const QDBusConnection& bus);
};

// A notice whose text is its only content (its summary; no body); nothing when no notification
// service answers.
void showDesktopNotification(const QString& applicationName, const QString& text,
                             const QDBusConnection& bus = QDBusConnection::sessionBus());

// Something that stopped for good, in the form of the client's other notices: what failed in
// the summary, why in the body, and the product's icon.
void showFailureNotification(const QString& applicationName, const QString& summary, const QString& body,
                             const QDBusConnection& bus = QDBusConnection::sessionBus());

}  // namespace quorvia
