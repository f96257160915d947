#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <map>
#include <string>

namespace quorvia {

class ServiceRegistry;

// Shows each told wait as one desktop notification that lasts as long as the wait: a wait told
// again under its key replaces its notification, and one that is over closes it. Main thread.
class WaitNotifier : public QObject {
    Q_OBJECT
public:
    WaitNotifier(ServiceRegistry& registry, QDBusConnection bus, QObject* parent = nullptr);
    ~WaitNotifier() override;

private slots:
    void notificationClosed(uint id, uint reason);

private:
    static constexpr const char* kService = "org.freedesktop.Notifications";
    static constexpr const char* kPath = "/org/freedesktop/Notifications";
    static constexpr const char* kInterface = "org.freedesktop.Notifications";

    void show(const std::string& key, const std::string& text);
    void withdraw(const std::string& key);
    void close(uint id);

    struct Shown {
        uint id = 0;            // 0 until the server answered
        bool withdrawn = false; // over before the server answered: closed once it does
    };
    ServiceRegistry& registry_;
    QDBusConnection bus_;
    std::map<std::string, Shown> shown_;  // by key
};

}  // namespace quorvia
