#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace quorvia {

class ServiceRegistry;
struct Notification;

// Shows each conflict as a desktop notification (org.freedesktop.Notifications) naming the file
// and who made the other version, with the actions "Keep mine" (commit) and "Take theirs"
// (revert), and runs the chosen resolver when the user picks one. A newer version of a document
// already in conflict replaces its notification; every mount shows the conflicts still open; a
// logout withdraws them all. Main thread.
class ConflictNotifier : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kKeepMineAction = "keep-mine";
    static constexpr const char* kTakeTheirsAction = "take-theirs";

    ConflictNotifier(ServiceRegistry& registry, QDBusConnection bus, QObject* parent = nullptr);
    ~ConflictNotifier() override;

    // Who made the server version that a conflicted document waits beside, in words: the user
    // the service named, "you, elsewhere" for the signed-in user's own, or "someone else" when
    // nobody was named (a conflict from before the last start). For the transfer list.
    static std::string authorOf(const std::string& tenantID, const std::string& documentID);

private slots:
    void actionInvoked(uint id, const QString& actionKey);
    void notificationClosed(uint id, uint reason);

private:
    using DocumentKey = std::pair<std::string, std::string>;  // tenant, document

    void documentConflicted(const Notification& notification);
    void driveMounted();
    // Shows the document's conflict, in place of its earlier notification if any.
    void show(const std::string& tenantID, const std::string& documentID, std::int64_t version);
    void withdrawAll();

    ServiceRegistry& registry_;
    QDBusConnection bus_;
    std::map<uint, DocumentKey> shown_;  // notification id -> document
};

}  // namespace quorvia
