#pragma once

#include "CoreLib/Base/QVUINotificationManager.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <map>
#include <string>

namespace quorvia {

class ServiceRegistry;

// Shows each notice of kept work as one desktop notification (org.freedesktop.Notifications)
// that stays until the person closes it: the count in the summary, the folder in the body, the
// product's icon and an "Open folder" action, which opens the folder with the configured opener.
// Main thread.
class KeptWorkNotifier : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kOpenFolderAction = "open-folder";

    KeptWorkNotifier(ServiceRegistry& registry, QDBusConnection bus, QObject* parent = nullptr);
    ~KeptWorkNotifier() override;

private slots:
    void actionInvoked(uint id, const QString& actionKey);
    void notificationClosed(uint id, uint reason);

private:
    void show(const QVUINotificationManager::KeptWork& notice);

    ServiceRegistry& registry_;
    QDBusConnection bus_;
    std::map<uint, std::string> folders_;  // notification id -> the folder it opens
};

}  // namespace quorvia
