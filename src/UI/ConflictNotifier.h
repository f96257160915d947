#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace quorvia {

class ServiceRegistry;
struct Notification;

// Shows each open conflict as one desktop notification (org.freedesktop.Notifications) naming the
// file and who made the other version, with the actions "Keep mine" (commit) and "Take theirs"
// (revert), and runs the chosen resolver when the user picks one. A newer version of a document
// already in conflict replaces its notification; every mount shows the conflicts still open in
// place of the notifications shown before (also those of a process that ended without
// withdrawing them, whose identifiers are kept in the data directory); a conflict that ends by
// any route, a logout and the quit withdraw them. Main thread.
class ConflictNotifier : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kKeepMineAction = "keep-mine";
    static constexpr const char* kTakeTheirsAction = "take-theirs";
    // Where the identifiers of the notifications on screen are kept, in the data directory.
    static constexpr const char* kNoticesFile = "conflict-notices.json";

    ConflictNotifier(ServiceRegistry& registry, QDBusConnection bus, QObject* parent = nullptr);
    ~ConflictNotifier() override;

    // Who made the server version that a conflicted document waits beside, in words: the name
    // the service gives that user, "you, elsewhere" for the signed-in user's own, or "someone
    // else" when the service named nobody. For the notices and the transfer list.
    static std::string authorOf(const std::string& tenantID, const std::string& documentID);

    // Withdraws every notification and waits (boundedly) until the desktop took the last
    // request: the process may end right after.
    void withdrawAllBeforeQuit();

private slots:
    void actionInvoked(uint id, const QString& actionKey);
    void notificationClosed(uint id, uint reason);

private:
    using DocumentKey = std::pair<std::string, std::string>;  // tenant, document
    struct Notice {
        DocumentKey document;
        std::int64_t version = 0;
    };

    void documentConflicted(const Notification& notification);
    void driveMounted();
    // Shows the document's conflict, in place of its earlier notification if any.
    void show(const std::string& tenantID, const std::string& documentID, std::int64_t version);
    void sendNotify(const DocumentKey& key, std::int64_t version);
    // Withdraws the notifications whose conflict is no longer open.
    void reconcile();
    void close(uint id);
    void withdrawAll();
    // The conflicts open now: document -> the server version it waits beside.
    std::map<DocumentKey, std::int64_t> openConflicts() const;
    std::optional<uint> shownIDOf(const DocumentKey& key) const;

    // The identifiers of a process before this one, when the same notification service still runs.
    void restoreShown();
    void saveShown();
    void showOpenConflicts();

    ServiceRegistry& registry_;
    QDBusConnection bus_;
    std::map<uint, Notice> shown_;  // notification id -> conflict
    // A notification of the document is on its way: a later request waits for its identifier.
    std::map<DocumentKey, std::optional<std::int64_t>> inFlight_;
    // The notification server's connection: the sender of the last identifier it gave, or the
    // name's owner asked at the first mount.
    QString serverOwner_;
    bool restored_ = false;
    bool quitting_ = false;
};

}  // namespace quorvia
