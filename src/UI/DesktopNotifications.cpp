#include "UI/DesktopNotifications.h"

#include <QCoreApplication>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <optional>

namespace quorvia {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// What is known of the notification server of one connection. Asked in the background, once per
// server: a server that holds the name and never answers, or is still being activated, costs a
// notice nothing; a server that appears (restarted, replaced, activated) is asked again. Lives on
// the application's thread; its fields are read from any thread under the mutex.
class ServerCapabilities : public QObject {
public:
    explicit ServerCapabilities(const QDBusConnection& bus)
        : bus_(bus), watcher_(kService, bus, QDBusServiceWatcher::WatchForOwnerChange)
    {
        QObject::connect(&watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
                         [this](const QString&, const QString&, const QString& newOwner) { serverChanged(newOwner); });
    }

    std::optional<bool> readsMarkup() const
    {
        QMutexLocker lock(&mutex_);
        return readsMarkup_;
    }
    int asks() const
    {
        QMutexLocker lock(&mutex_);
        return asks_;
    }

    // The first notice asks; later ones find the answer or the default.
    void askOnce()
    {
        {
            QMutexLocker lock(&mutex_);
            if (asked_)
                return;
            asked_ = true;
        }
        QMetaObject::invokeMethod(this, [this] { ask(); });
    }

private:
    void serverChanged(const QString& owner)
    {
        {
            QMutexLocker lock(&mutex_);
            owner_ = owner;
            readsMarkup_.reset();
            asked_ = true;
        }
        if (owner.isEmpty())
            return;
        // An ask in flight may be answered by the server that appeared (it waited for its
        // activation); its answer is looked at first.
        if (inFlight_) {
            stale_ = true;
            return;
        }
        ask();
    }

    void ask()
    {
        inFlight_ = true;
        stale_ = false;
        {
            QMutexLocker lock(&mutex_);
            ++asks_;
        }
        auto* pending = new QDBusPendingCallWatcher(
            bus_.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface, "GetCapabilities")), this);
        QObject::connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            inFlight_ = false;
            const QDBusMessage answer = finished->reply();
            const bool answered = answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty();
            QString owner;
            {
                QMutexLocker lock(&mutex_);
                owner = owner_;
            }
            // Asked before another server appeared, and not answered by it: that one is asked.
            if (stale_ && (!answered || (!owner.isEmpty() && answer.service() != owner))) {
                ask();
                return;
            }
            if (!answered)
                return;
            QMutexLocker lock(&mutex_);
            readsMarkup_ = answer.arguments().constFirst().toStringList().contains("body-markup");
        });
    }

    QDBusConnection bus_;
    QDBusServiceWatcher watcher_;
    bool inFlight_ = false;  // on the object's thread
    bool stale_ = false;     // on the object's thread: the server changed while an ask was in flight
    mutable QMutex mutex_;   // guards the fields below
    std::optional<bool> readsMarkup_;
    QString owner_;
    bool asked_ = false;
    int asks_ = 0;
};

QMutex capabilitiesMutex;
// Per connection; never freed, as the connections they follow live until the end.
QHash<QString, ServerCapabilities*> capabilitiesByConnection;

ServerCapabilities* capabilitiesOf(const QDBusConnection& bus)
{
    if (!bus.isConnected())
        return nullptr;
    QMutexLocker lock(&capabilitiesMutex);
    if (auto* known = capabilitiesByConnection.value(bus.name()))
        return known;
    auto* made = new ServerCapabilities(bus);
    if (auto* application = QCoreApplication::instance(); application && made->thread() != application->thread())
        made->moveToThread(application->thread());
    capabilitiesByConnection.insert(bus.name(), made);
    return made;
}

}  // namespace

void DesktopNotifications::watchServer(const QDBusConnection& bus)
{
    if (auto* capabilities = capabilitiesOf(bus))
        capabilities->askOnce();
}

std::optional<bool> DesktopNotifications::knownBodyMarkup(const QDBusConnection& bus)
{
    auto* capabilities = capabilitiesOf(bus);
    return capabilities ? capabilities->readsMarkup() : std::nullopt;
}

int DesktopNotifications::capabilityQuestions(const QDBusConnection& bus)
{
    auto* capabilities = capabilitiesOf(bus);
    return capabilities ? capabilities->asks() : 0;
}

bool DesktopNotifications::serverReadsBodyMarkup(const QDBusConnection& bus)
{
    auto* capabilities = capabilitiesOf(bus);
    if (!capabilities)
        return true;
    capabilities->askOnce();
    return capabilities->readsMarkup().value_or(true);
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
