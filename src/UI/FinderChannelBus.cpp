/*
 * Carries messages between the application and its file-manager extension over the session bus.
 * Outgoing data is turned into D-Bus types by toVariant() and sent by post() as a signal. Incoming
 * method calls reach handleMessage(), which checks the caller's user, finds the receiver that
 * listen() stored under the message's name, replies and then runs it. Calls arrive only after
 * registerObject() succeeded, and a name with no receiver yet is answered with an error. The
 * callback given to watchListeners() runs both when the extension's bus name appears and when a
 * caller gets its first message through.
 */
#include "UI/FinderChannelBus.h"

#include "CoreLib/Base/Anonymizer.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "Platform/Log.h"
#include "UI/FileManagerBus.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QStringList>
#include <QVariantMap>

#include <unistd.h>

namespace quorvia {

// One badge on the bus: (iiis).
struct FinderStatusEntryBus {
    int type = 0;
    int badge = 0;
    int desired = 0;
    QString owner;
};

}  // namespace quorvia

Q_DECLARE_METATYPE(quorvia::FinderStatusEntryBus)
using FinderStatusEntryMap = QMap<QString, quorvia::FinderStatusEntryBus>;
// The alias is needed because the comma in the QMap type would split the macro's argument. Both
// declarations stand at global scope, as the macro specialises a Qt template.
Q_DECLARE_METATYPE(FinderStatusEntryMap)

namespace quorvia {

// The order of the fields here is the wire signature (iiis); the reading operator below must
// follow the same order.
QDBusArgument& operator<<(QDBusArgument& argument, const FinderStatusEntryBus& entry)
{
    argument.beginStructure();
    argument << entry.type << entry.badge << entry.desired << entry.owner;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, FinderStatusEntryBus& entry)
{
    argument.beginStructure();
    argument >> entry.type >> entry.badge >> entry.desired >> entry.owner;
    argument.endStructure();
    return argument;
}

namespace {

// These two tables feed only the introspection text. post() sends whatever name it is given and
// handleMessage() goes by receivers_, so a message added elsewhere works without an entry here but
// stays invisible to introspection.
const char* const kOutgoing[] = {kMessageMountPathDefined, kMessageCloudViewStatusUpdated, kMessageURLStatusUpdated,
                                  kMessageReloadData, kMessageInvalidateContainer};
const char* const kIncoming[] = {kMessageRequestMountPath, kMessageRequestCloudViewStatus, kMessageRequestStatusForURL,
                                 kMessageSyncNode, kMessageUnsyncNode, kMessageResolveConflict, kMessageLink};

QVariant toVariant(const Value& value);

QVariantMap toVariantMap(const UserInfo& info)
{
    QVariantMap map;
    for (const auto& [key, value] : info)
        map.insert(QString::fromStdString(key), toVariant(value));
    return map;
}

// A value that is no integer counts as 0.
int intOf(const Value& value) { return static_cast<int>(integerValue(value).value_or(0)); }

// A badge table: drive path → [type, badge, desired, owner].
std::optional<FinderStatusEntryMap> badgesOf(const ValueMap& map)
{
    // One entry of another shape rejects the whole map, which then travels as an ordinary
    // dictionary. For example {"/a": [1, 2, 0, "x"]} gives type 1, badge 2, desired 0 and owner
    // "x", while a list of three items gives nullopt.
    FinderStatusEntryMap badges;
    for (const auto& [path, value] : map) {
        const ValueList* entry = listValue(value);
        if (!entry || entry->size() != 4 || !stringValue((*entry)[3]))
            return std::nullopt;
        badges.insert(QString::fromStdString(path),
                      {intOf((*entry)[0]), intOf((*entry)[1]), intOf((*entry)[2]), QString::fromStdString(*stringValue((*entry)[3]))});
    }
    return badges;
}

// Picks the D-Bus type from the value's content, recursively, so the type a receiver sees can
// change with the data. A value of no listed kind becomes an empty string.
QVariant toVariant(const Value& value)
{
    if (const auto* text = std::get_if<std::string>(&value))
        return QString::fromStdString(*text);
    if (const auto* flag = std::get_if<bool>(&value))
        return *flag;
    if (const auto* number = std::get_if<std::int64_t>(&value))
        return QVariant::fromValue(static_cast<qlonglong>(*number));
    if (const auto* number = std::get_if<double>(&value))
        return *number;
    if (const auto* list = std::get_if<ValueList>(&value)) {
        // Both flags start true and survive an empty list, so the order of the two tests below
        // decides what an empty list becomes.
        bool strings = true, maps = true;
        for (const auto& item : *list) {
            strings &= std::holds_alternative<std::string>(item);
            maps &= std::holds_alternative<ValueMap>(item);
        }
        // An empty list is the one list of dictionaries that can be empty: the tenants.
        if (strings && !list->empty()) {
            QStringList texts;
            for (const auto& item : *list)
                texts << QString::fromStdString(std::get<std::string>(item));
            return texts;
        }
        if (maps) {
            QList<QVariantMap> dictionaries;
            for (const auto& item : *list)
                dictionaries << toVariantMap(std::get<ValueMap>(item).entries());
            return QVariant::fromValue(dictionaries);
        }
        // A mixed list such as ["a", 1] fits neither typed form, so each item is wrapped as a
        // variant and keeps its own type.
        QVariantList items;
        for (const auto& item : *list)
            items << QVariant::fromValue(QDBusVariant(toVariant(item)));
        return items;
    }
    if (const auto* map = std::get_if<ValueMap>(&value)) {
        // An empty map also passes badgesOf(), with an empty table; the second test sends it as a
        // plain dictionary instead.
        if (auto badges = badgesOf(*map); badges && !badges->isEmpty())
            return QVariant::fromValue(*badges);
        return toVariantMap(map->entries());
    }
    return QString();
}

QString extensionName() { return QString::fromUtf8(kAppID) + ".FinderSyncExt"; }

QString introspection()
{
    QString xml = QStringLiteral("  <interface name=\"%1\">\n").arg(FinderChannelBus::kInterface);
    for (const char* name : kIncoming)
        xml += QStringLiteral("    <method name=\"%1\">\n      <arg name=\"json\" type=\"s\" direction=\"in\"/>\n    </method>\n").arg(name);
    for (const char* name : kOutgoing)
        xml += QStringLiteral("    <signal name=\"%1\">\n      <arg name=\"userInfo\" type=\"a{sv}\"/>\n    </signal>\n").arg(name);
    xml += QStringLiteral("  </interface>\n");
    return xml;
}

}  // namespace

FinderChannelBus::FinderChannelBus(QDBusConnection connection, QObject* parent)
    : QDBusVirtualObject(parent), connection_(std::move(connection))
{
    // QtDBus can marshal these types only once they are registered, so this comes before any
    // post().
    qDBusRegisterMetaType<FinderStatusEntryBus>();
    qDBusRegisterMetaType<FinderStatusEntryMap>();
    qDBusRegisterMetaType<QList<QVariantMap>>();
}

FinderChannelBus::~FinderChannelBus()
{
    // The connection can outlive this object, so the path is released before the object is gone.
    if (connection_.isConnected())
        connection_.unregisterObject(kObjectPath);
}

bool FinderChannelBus::registerObject()
{
    // Fails also when the path is already taken on this connection.
    if (!connection_.isConnected() || !connection_.registerVirtualObject(kObjectPath, this)) {
        QV_LOG_WARN(kLogContextFinder, "The file-manager channel is not on the session bus.");
        return false;
    }
    return true;
}

void FinderChannelBus::post(const std::string& name, const UserInfo& data)
{
    if (!connection_.isConnected())
        return;
    auto signal = QDBusMessage::createSignal(kObjectPath, kInterface, QString::fromStdString(name));
    signal << toVariantMap(data);
    connection_.send(signal);
}

void FinderChannelBus::listen(const std::string& name, Receiver receiver) { receivers_[name] = std::move(receiver); }

void FinderChannelBus::openFolder(const std::string& path)
{
    // The temporary may go at the end of this statement: the pending call belongs to its own
    // watcher, and the fallback captures nothing.
    FileManagerBus(connection_).showFolder(path, [](const std::string& folder) {
        QV_LOG_WARN(kLogContextUI, "Error opening Finder folder via AppleScript so fall-backing to NSWorkspace: {}",
                    "the file manager did not answer");
        if (auto workspace = ServiceRegistry::shared().workspace())
            workspace->openFile(folder);
    });
}

void FinderChannelBus::watchListeners(std::function<void()> joined)
{
    // Stored before the early return, so a second call replaces the callback while keeping the one
    // watcher, whose lambda reads joined_ only when it fires.
    joined_ = std::move(joined);
    if (!connection_.isConnected() || extensionWatcher_)
        return;
    extensionWatcher_ = std::make_unique<QDBusServiceWatcher>(extensionName(), connection_,
                                                              QDBusServiceWatcher::WatchForRegistration);
    QObject::connect(extensionWatcher_.get(), &QDBusServiceWatcher::serviceRegistered, this, [this] {
        if (joined_)
            joined_();
    });
}

// Gives at most one process, the current owner of the extension's bus name, and an empty list when
// nobody owns it.
std::vector<pid_t> FinderChannelBus::extensionProcesses() const
{
    if (!connection_.isConnected())
        return {};
    const QString name = extensionName();
    auto* bus = connection_.interface();
    auto uid = bus->serviceUid(name);
    auto pid = bus->servicePid(name);
    // Two separate questions to the bus: the owner can leave between them, so both answers must be
    // valid.
    if (!uid.isValid() || !pid.isValid())
        return {};
    if (uid.value() != ::getuid()) {
        QV_LOG_WARN(kLogContextFinder, "The extension's bus name is held by another user; it is left alone.");
        return {};
    }
    return {static_cast<pid_t>(pid.value())};
}

QString FinderChannelBus::introspect(const QString&) const { return introspection(); }

// Returning false leaves the message to QtDBus; true means a reply was already sent here, be it an
// error or a result.
bool FinderChannelBus::handleMessage(const QDBusMessage& message, const QDBusConnection& connection)
{
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    // D-Bus lets a caller leave out the interface, so an empty one is accepted.
    if (!message.interface().isEmpty() && message.interface() != QLatin1String(kInterface))
        return false;
    // The sender is the bus's unique name of the connection, never given to another one, and a
    // connection's user never changes: a caller heard before was checked, and the bus is not asked
    // again (a blocking round trip on every status call).
    if (!callers_.contains(message.service())) {
        auto caller = connection.interface()->serviceUid(message.service());
        // An owner the bus cannot name is refused like a foreign one, for instance when the caller
        // has already disconnected.
        if (!caller.isValid() || caller.value() != ::getuid()) {
            QV_LOG_WARN(kLogContextFinder, "Refused a file-manager message from another user.");
            connection.send(message.createErrorReply(QDBusError::AccessDenied,
                                                     "Only the user running the application may send it messages."));
            return true;
        }
    }
    const std::string name = message.member().toStdString();
    auto found = receivers_.find(name);
    if (found == receivers_.end()) {
        QV_LOG_WARN(kLogContextFinder, "Unsupported incoming message: {}", name);
        connection.send(message.createErrorReply(QDBusError::UnknownMethod, QString("No message %1.").arg(message.member())));
        return true;
    }
    std::optional<std::string> text;
    // Anything but exactly one string argument leaves text empty as nullopt; the receiver still
    // runs and has to handle that.
    if (message.arguments().size() == 1 && message.arguments().front().typeId() == QMetaType::QString)
        text = message.arguments().front().toString().toStdString();
    // Answered first: the handler may open a window or wait for nothing the caller needs.
    connection.send(message.createReply());
    // A caller is remembered only here, after the user check and a known message name, so one that
    // sent only unknown names is checked again each time. On its first accepted message joined_
    // runs before the receiver.
    if (callers_.insert(message.service()).second && joined_)
        joined_();
    // A copy, so the callable stays alive if the handler calls listen() for the same name and
    // replaces the stored one.
    auto receiver = found->second;
    receiver(name, text);
    return true;
}

}  // namespace quorvia
