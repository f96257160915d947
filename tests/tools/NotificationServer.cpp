// A desktop-notification service on the bus at the given address, standing in for the desktop's
// own: each Notify call and each closing is appended to the log file as one JSON line with the
// notifications then on screen ("open"), and the test picks an action by calling Invoke(id,
// action) on the same object, which the service then signals as the user's click
// (ActionInvoked, then NotificationClosed) as a desktop would. As desktops do, a Notify naming
// a notification on screen replaces it, and one naming none shows a new one. With
// "--body-markup" it says it reads markup in bodies, as most desktops' servers do. Each question
// for its capabilities is logged as a line {"asked": "GetCapabilities"}. With "--never-answer" it
// holds the name as a hung server would: every call is logged as {"unanswered": member} and
// never answered.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVirtualObject>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>

#include <cstdio>

namespace {

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

class NotificationService : public QDBusVirtualObject {
public:
    NotificationService(QDBusConnection bus, QString logPath, bool bodyMarkup, bool neverAnswer)
        : bus_(std::move(bus)), logPath_(std::move(logPath)), bodyMarkup_(bodyMarkup), neverAnswer_(neverAnswer)
    {
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QString member = message.member();
        const auto arguments = message.arguments();
        if (neverAnswer_) {
            // Taken, so that no error goes back either: the caller waits as on a hung server.
            note({{"unanswered", member}});
            return true;
        }
        if (member == "GetCapabilities") {
            note({{"asked", "GetCapabilities"}});
            QStringList capabilities{"actions", "body", "persistence"};
            if (bodyMarkup_)
                capabilities << "body-markup";
            return reply(connection, message, {capabilities});
        }
        if (member == "GetServerInformation")
            return reply(connection, message, {"test-notifications", "quorvia", "1", "1.2"});
        if (member == "Notify" && arguments.size() == 8) {
            const uint replaces = arguments[1].toUInt();
            const uint id = open_.contains(replaces) ? replaces : ++lastID_;
            open_.insert(id);
            QJsonObject line{{"id", int(id)},
                             {"replaces", int(replaces)},
                             {"app", arguments[0].toString()},
                             {"icon", arguments[2].toString()},
                             {"summary", arguments[3].toString()},
                             {"body", arguments[4].toString()},
                             {"actions", QJsonArray::fromStringList(arguments[5].toStringList())},
                             {"icon", arguments[2].toString()},
                             {"resident", hint(arguments[6], "resident").toBool()},
                             {"expire", arguments[7].toInt()}};
            append(line);
            return reply(connection, message, {id});
        }
        if (member == "CloseNotification" && arguments.size() == 1) {
            const uint id = arguments[0].toUInt();
            if (open_.remove(id)) {
                signal("NotificationClosed", {id, 3u});
                append({{"closed", int(id)}});
            }
            return reply(connection, message, {});
        }
        if (member == "Invoke" && arguments.size() == 2) {
            const uint id = arguments[0].toUInt();
            signal("ActionInvoked", {id, arguments[1].toString()});
            if (open_.remove(id)) {
                signal("NotificationClosed", {id, 2u});
                append({{"closed", int(id)}, {"invoked", arguments[1].toString()}});
            }
            return reply(connection, message, {});
        }
        return false;
    }

private:
    static QVariant hint(const QVariant& hints, const char* name)
    {
        return qdbus_cast<QVariantMap>(hints).value(name);
    }
    static bool reply(const QDBusConnection& connection, const QDBusMessage& message, const QList<QVariant>& values)
    {
        connection.send(message.createReply(values));
        return true;
    }
    void signal(const char* name, const QList<QVariant>& values)
    {
        auto message = QDBusMessage::createSignal(kPath, kInterface, name);
        message.setArguments(values);
        bus_.send(message);
    }
    // A line of its own, without the notifications on screen.
    void note(const QJsonObject& line)
    {
        QFile file(logPath_);
        if (file.open(QIODevice::Append))
            file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + "\n");
    }
    void append(QJsonObject line)
    {
        QJsonArray open;
        for (uint id : open_)
            open.append(int(id));
        line["open"] = open;
        QFile file(logPath_);
        if (file.open(QIODevice::Append))
            file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + "\n");
    }

    QDBusConnection bus_;
    QString logPath_;
    bool bodyMarkup_ = false;
    bool neverAnswer_ = false;
    uint lastID_ = 0;
    QSet<uint> open_;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QByteArray option = argc == 4 ? QByteArray(argv[3]) : QByteArray();
    const bool bodyMarkup = option == "--body-markup", neverAnswer = option == "--never-answer";
    if (argc != 3 && !bodyMarkup && !neverAnswer) {
        std::fprintf(stderr, "usage: %s BUS-ADDRESS LOG-FILE [--body-markup | --never-answer]\n", argv[0]);
        return 2;
    }
    auto bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), "notifications");
    NotificationService service(bus, QString::fromLocal8Bit(argv[2]), bodyMarkup, neverAnswer);
    if (!bus.isConnected() || !bus.registerVirtualObject(kPath, &service) ||
        !bus.registerService("org.freedesktop.Notifications")) {
        std::fprintf(stderr, "could not serve notifications on %s\n", argv[1]);
        return 1;
    }
    return application.exec();
}
