// A desktop's status area on the bus at the given address, standing in for a panel's: it owns
// the StatusNotifierWatcher name, is its host at once, and, as some panels do, shows one icon
// per registration it is told of (a second registration of the same item is a second icon)
// until the bus name that registered goes. The watcher's own list names each item once.
// The test asks it what it shows by calling Icons() on /StatusArea (interface
// com.quorvia.Test.StatusArea): one word per icon, "<service>=<look>", the look read from the
// item at that moment: "full", "faded" (drawn at reduced opacity, as the client shows offline)
// or "none" (the item did not answer with an image).
#include "ToolBus.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QVector>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kTestPath = "/StatusArea";
constexpr const char* kTestInterface = "com.quorvia.Test.StatusArea";

// One registration: the bus name and the object path at which the item's properties are read.
// Equal entries may stand side by side.
struct Icon {
    QString service;
    QString path;
};

// Answers for the watcher and for the test's own path with one object, so both work on the same
// lists. Registrations fill the lists, a name leaving the bus empties them through forget(), and
// Icons() reads each item's image afresh, so no look is stored that could go stale.
class StatusArea : public QDBusVirtualObject {
public:
    explicit StatusArea(QDBusConnection bus) : bus_(std::move(bus)), names_(new QDBusServiceWatcher(this))
    {
        names_->setConnection(bus_);
        names_->setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
        QObject::connect(names_, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString& gone) { forget(gone); });
    }

    // The path decides which interface is described, since one object is registered at both.
    QString introspect(const QString& path) const override
    {
        if (path == kTestPath)
            return QStringLiteral("<interface name=\"%1\"><method name=\"Icons\"><arg type=\"s\" direction=\"out\"/></method>"
                                  "</interface>")
                .arg(kTestInterface);
        // Read by the items' toolkit to learn the watcher's properties.
        return QStringLiteral(
                   "<interface name=\"%1\">"
                   "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
                   "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
                   "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
                   "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
                   "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
                   "<signal name=\"StatusNotifierItemRegistered\"><arg type=\"s\"/></signal>"
                   "<signal name=\"StatusNotifierItemUnregistered\"><arg type=\"s\"/></signal>"
                   "<signal name=\"StatusNotifierHostRegistered\"/>"
                   "<signal name=\"StatusNotifierHostUnregistered\"/>"
                   "</interface>")
            .arg(kWatcher);
    }

    // Returning true means the message was taken and answered here; false leaves it to Qt, which
    // answers the caller with an error.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        const QString member = message.member();
        const auto arguments = message.arguments();
        if (message.path() == kTestPath && member == "Icons")
            return reply(connection, message, {describe()});
        if (member == "RegisterStatusNotifierItem" && arguments.size() == 1) {
            const QString given = arguments[0].toString();
            // Items register either by object path or by bus name. "/My/Item" sent by :1.7 becomes
            // service ":1.7" with that path, while "org.example.Item" is kept as the service with
            // the default path.
            const bool byPath = given.startsWith('/');
            const Icon icon{byPath ? message.service() : given, byPath ? given : QStringLiteral("/StatusNotifierItem")};
            // Appended without looking for an equal entry, unlike the list below: the same item
            // registering twice gives two icons and one listed name.
            icons_.append(icon);
            names_->addWatchedService(icon.service);
            if (!items_.contains(icon.service))
                items_ << icon.service;
            signal("StatusNotifierItemRegistered", {icon.service});
            return reply(connection, message, {});
        }
        if (member == "RegisterStatusNotifierHost")
            return reply(connection, message, {});
        // The first argument, the interface name, is not looked at. The value is wrapped in
        // QDBusVariant because Get must answer with a variant, not with the bare type.
        if (member == "Get" && arguments.size() == 2)
            return reply(connection, message, {QVariant::fromValue(QDBusVariant(property(arguments[1].toString())))});
        if (member == "GetAll") {
            QVariantMap all;
            for (const char* name : {"RegisteredStatusNotifierItems", "IsStatusNotifierHostRegistered", "ProtocolVersion"})
                all[name] = property(name);
            return reply(connection, message, {all});
        }
        return false;
    }

    void announceHost() { signal("StatusNotifierHostRegistered", {}); }

private:
    QVariant property(const QString& name) const
    {
        if (name == "RegisteredStatusNotifierItems")
            return items_;
        if (name == "IsStatusNotifierHostRegistered")
            return true;
        if (name == "ProtocolVersion")
            return 0;
        return {};
    }

    // Drops every icon of the name that went, but signals once, since the list holds a name only
    // once.
    void forget(const QString& gone)
    {
        icons_.erase(std::remove_if(icons_.begin(), icons_.end(), [&](const Icon& icon) { return icon.service == gone; }),
                     icons_.end());
        if (items_.removeAll(gone) > 0)
            signal("StatusNotifierItemUnregistered", {gone});
        names_->removeWatchedService(gone);
    }

    // Two icons give for example ":1.7=full :1.9=none", in order of registration; no icons give an
    // empty string. The calls made for the looks block without running the event loop, so the list
    // cannot change during the walk.
    QString describe() const
    {
        QStringList words;
        for (const Icon& icon : icons_)
            words << icon.service + "=" + look(icon);
        return words.join(' ');
    }

    // Whether the item's largest image is drawn at full opacity.
    QString look(const Icon& icon) const
    {
        auto call = QDBusMessage::createMethodCall(icon.service, icon.path, "org.freedesktop.DBus.Properties", "Get");
        call << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("IconPixmap");
        // Waits at most 5 seconds per icon, so an item that hangs is reported as "none" and does
        // not stall the test's question for good.
        const QDBusMessage answer = bus_.call(call, QDBus::Block, 5000);
        if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty())
            return "none";
        // The property is an array of structures of width, height and pixel bytes. When the value
        // is of another kind, the conversion yields an empty argument, which the type check below
        // turns away.
        const auto argument = answer.arguments().front().value<QDBusVariant>().variant().value<QDBusArgument>();
        if (argument.currentType() != QDBusArgument::ArrayType)
            return "none";
        int largest = 0;
        // -1 stands for no usable image yet.
        int mostAlpha = -1;
        argument.beginArray();
        while (!argument.atEnd()) {
            int width = 0, height = 0;
            QByteArray bytes;
            argument.beginStructure();
            argument >> width >> height >> bytes;
            argument.endStructure();
            // Skipped only after the whole structure is read, so the next one starts at the right
            // place. A 22 by 22 image needs 22 * 22 * 4 = 1936 bytes; with fewer, the loop below
            // would read past the end. Widening to qsizetype first keeps the product from
            // overflowing an int.
            if (width <= largest || bytes.size() < qsizetype(width) * height * 4)
                continue;
            largest = width;
            // Starts over for the larger image, so that the alpha of a smaller one does not carry
            // over.
            mostAlpha = 0;
            // ARGB in network byte order: alpha is each pixel's first byte.
            for (qsizetype at = 0; at < qsizetype(width) * height * 4; at += 4)
                mostAlpha = std::max(mostAlpha, int(static_cast<uchar>(bytes[at])));
        }
        argument.endArray();
        // Covers both no usable image (-1) and one that is wholly transparent (0).
        if (mostAlpha <= 0)
            return "none";
        // The highest alpha is judged, not the average, because icons have transparent
        // surroundings even when drawn at full opacity. A peak of 255 reads as "full", one of 127
        // as "faded".
        return mostAlpha >= 200 ? "full" : "faded";
    }

    static bool reply(const QDBusConnection& connection, const QDBusMessage& message, const QList<QVariant>& values)
    {
        connection.send(message.createReply(values));
        return true;
    }
    void signal(const char* name, const QList<QVariant>& values)
    {
        auto message = QDBusMessage::createSignal(kWatcherPath, kWatcher, name);
        message.setArguments(values);
        bus_.send(message);
    }

    QDBusConnection bus_;
    // Owned by this object through Qt's parent link, so nothing deletes it by hand.
    QDBusServiceWatcher* names_;
    QVector<Icon> icons_;
    // Bus names without paths, each once; this is what the watcher's property answers.
    QStringList items_;
};

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const auto connected = quorvia::test::busOfTheOnlyArgument(argc, argv, "status-area");
    if (!connected)
        return 2;
    auto bus = *connected;
    StatusArea area(bus);
    // Both paths are served before the names are claimed, so whoever sees a name appear finds the
    // objects behind it. The process id makes the host's name this process's own.
    if (!bus.isConnected() || !bus.registerVirtualObject(kWatcherPath, &area) || !bus.registerVirtualObject(kTestPath, &area) ||
        !bus.registerService(kWatcher) || !bus.registerService(QStringLiteral("org.kde.StatusNotifierHost-%1").arg(::getpid()))) {
        std::fprintf(stderr, "could not be the status area on %s\n", argv[1]);
        return 1;
    }
    // Sent once the names are held, for items that wait for a host before they register.
    area.announceHost();
    return application.exec();
}
