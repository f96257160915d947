// The desktop's StatusNotifierWatcher on the bus at the given address, standing in for the
// desktop's own: it owns the watcher's name, says a host is there and records the items that
// register. The test steers it through /Control (interface org.quorvia.test.StatusWatcher):
// Items and Refused read what it recorded; HostLeaves and HostArrives take its host away and
// back, with the watcher's signals; Restart gives up the name and takes it again before its host
// is there, refusing items until HostArrives, as a desktop's watcher that starts before its panel
// does. A process of its own: the client's item asks it synchronously from its main thread, and
// it shares no memory with the test's bus threads.
#include "ToolBus.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QStringList>

#include <cstdio>

namespace {

constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";

class Watcher : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isStatusNotifierHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredStatusNotifierItems)
public:
    bool isStatusNotifierHostRegistered() const { return accepting; }
    int protocolVersion() const { return 0; }
    QStringList registeredStatusNotifierItems() const { return items; }

    QStringList items;
    int refused = 0;
    bool accepting = true;

public slots:
    void RegisterStatusNotifierItem(const QString& service)
    {
        if (!accepting) {
            ++refused;
            sendErrorReply(QDBusError::Failed, "no host yet");
            return;
        }
        items << service;
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierHostRegistered();
    void StatusNotifierHostUnregistered();
};

class Control : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.quorvia.test.StatusWatcher")
public:
    Control(QDBusConnection bus, Watcher& watcher) : bus_(std::move(bus)), watcher_(watcher) {}

public slots:
    QStringList Items() const { return watcher_.items; }
    int Refused() const { return watcher_.refused; }
    void HostLeaves()
    {
        watcher_.accepting = false;
        emit watcher_.StatusNotifierHostUnregistered();
    }
    void HostArrives()
    {
        watcher_.accepting = true;
        emit watcher_.StatusNotifierHostRegistered();
    }
    bool Restart()
    {
        watcher_.items.clear();
        watcher_.refused = 0;
        watcher_.accepting = false;
        return bus_.unregisterService(kName) && bus_.registerService(kName);
    }

private:
    QDBusConnection bus_;
    Watcher& watcher_;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const auto connected = quorvia::test::busOfTheOnlyArgument(argc, argv, "watcher");
    if (!connected)
        return 2;
    auto bus = *connected;
    Watcher watcher;
    Control control(bus, watcher);
    const auto exported = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                          QDBusConnection::ExportAllSignals;
    if (!bus.isConnected() || !bus.registerObject(kPath, &watcher, exported) ||
        !bus.registerObject("/Control", &control, QDBusConnection::ExportAllSlots) || !bus.registerService(kName)) {
        std::fprintf(stderr, "could not serve the watcher on %s\n", argv[1]);
        return 1;
    }
    return application.exec();
}

#include "StatusWatcher.moc"
