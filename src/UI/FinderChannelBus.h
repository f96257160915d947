#pragma once

#include "CoreLib/Finder/FinderTransport.h"

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QDBusVirtualObject>

#include <map>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvia {

// The file-manager channel on the session bus: outgoing messages are signals of
// "com.quorvia.Quorvia.FinderChannel" carrying one a{sv}; incoming ones are method calls of the
// same interface carrying the JSON text. Only callers running as this user are heard.
class FinderChannelBus : public QDBusVirtualObject, public FinderTransport {
    Q_OBJECT
public:
    static constexpr const char* kObjectPath = "/com/quorvia/Quorvia/FinderChannel";
    static constexpr const char* kInterface = "com.quorvia.Quorvia.FinderChannel";

    explicit FinderChannelBus(QDBusConnection connection = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~FinderChannelBus() override;

    // Exports the object; false when there is no bus or the path is taken.
    bool registerObject();

    void post(const std::string& name, const UserInfo& data) override;
    void listen(const std::string& name, Receiver receiver) override;
    void openFolder(const std::string& path) override;
    // A listener has come when the extension's name gets an owner or a caller not heard before
    // sends a message.
    void watchListeners(std::function<void()> joined) override;

    // The process owning the extension's bus name ("com.quorvia.Quorvia.FinderSyncExt") when it
    // runs as this user.
    std::vector<pid_t> extensionProcesses() const;

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    QDBusConnection connection_;
    std::map<std::string, Receiver> receivers_;
    std::function<void()> joined_;
    std::unique_ptr<QDBusServiceWatcher> extensionWatcher_;
    std::set<QString> callers_;  // unique bus names heard, each checked to run as this user
};

}  // namespace quorvia
