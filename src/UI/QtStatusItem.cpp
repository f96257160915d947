#include "UI/QtStatusItem.h"

#include "UI/Images.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QTimer>
#include <QGuiApplication>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace quorvia {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPrefix = "org.kde.StatusNotifierItem-";
// A host that restarts is back within moments: only one that stays away leaves the item unseen.
constexpr int kHostAbsenceMilliseconds = 3000;

}  // namespace

std::unique_ptr<StatusItem> StatusItem::systemTray()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return nullptr;
    return std::make_unique<QtStatusItem>();
}

QtStatusItem::QtStatusItem() : icon_(new QSystemTrayIcon(this))
{
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) && handler_)
            handler_();
    });
    // A host that restarts forgets the items it knew, and a watcher that took its name before
    // it could accept items refused the first registration: a new host means a new one.
    // A new watcher is told of the item by the toolkit itself: registered again here as well, it
    // would be two items to a host that shows one per registration.
    auto bus = QDBusConnection::sessionBus();
    bus.connect(kWatcher, kWatcherPath, kWatcher, "StatusNotifierHostRegistered", this, SLOT(hostCameBack()));
    bus.connect(kWatcher, kWatcherPath, kWatcher, "StatusNotifierHostUnregistered", this, SLOT(hostMayHaveGone()));
    bus.connect(kWatcher, kWatcherPath, kWatcher, "StatusNotifierItemRegistered", this, SLOT(itemRegistered(QString)));
    auto* watcher = new QDBusServiceWatcher(kWatcher, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, &QtStatusItem::watcherCameBack);
    connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this, &QtStatusItem::hostMayHaveGone);
    // The item outlives the application object (the registry holds it): it leaves the tray while
    // the platform is still there.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        delete icon_.data();
        menu_.reset();
    });
}

QtStatusItem::~QtStatusItem() = default;

void QtStatusItem::setImage(const std::string& name, double opacity)
{
    if (!icon_)
        return;
    icon_->setIcon(QIcon(QPixmap::fromImage(trayImage(QString::fromStdString(name), opacity))));
    if (!icon_->isVisible())
        icon_->show();
}

void QtStatusItem::withItemName(std::function<void(const QString&)> then)
{
    auto bus = QDBusConnection::sessionBus();
    auto* interface = bus.interface();
    if (!interface)
        return;
    if (!itemName_.isEmpty() && interface->isServiceRegistered(itemName_).value()) {
        then(itemName_);
        return;
    }
    itemName_.clear();
    // The tray registers the bus name of a connection of its own: of this process's names, the
    // one that answers as a StatusNotifierItem. Asked without waiting: this thread answers it.
    const auto pid = static_cast<uint>(QCoreApplication::applicationPid());
    // One answer per asking; an asking that overlaps another (the watcher came back, then its
    // host) still goes on, with the name the first one found.
    auto answered = std::make_shared<bool>(false);
    for (const QString& name : interface->registeredServiceNames().value()) {
        if ((!name.startsWith(':') && !name.startsWith(kItemPrefix)) || name == bus.baseService() ||
            interface->servicePid(name).value() != pid)
            continue;
        auto call = QDBusMessage::createMethodCall(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get");
        call << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Id");
        auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
        connect(pending, &QDBusPendingCallWatcher::finished, this, [this, name, then, answered](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            if (finished->isError() || *answered)
                return;
            *answered = true;
            if (itemName_.isEmpty())
                itemName_ = name;
            then(itemName_);
        });
    }
}

void QtStatusItem::whetherListed(std::function<void(const QString& name, bool listed)> then)
{
    withItemName([this, then = std::move(then)](const QString& name) {
        auto call = QDBusMessage::createMethodCall(kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get");
        call << QString::fromUtf8(kWatcher) << QStringLiteral("RegisteredStatusNotifierItems");
        auto* pending = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
        connect(pending, &QDBusPendingCallWatcher::finished, this, [name, then](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            QDBusPendingReply<QDBusVariant> reply = *finished;
            if (reply.isError())
                return;
            const QStringList items = reply.value().variant().toStringList();
            then(name, items.contains(name) || items.contains(name + "/StatusNotifierItem"));
        });
    });
}

void QtStatusItem::hostCameBack()
{
    // After the signal's other receivers, among them the toolkit's own registration with a
    // watcher that has just come: asked after it, the watcher lists the item it took.
    QTimer::singleShot(0, this, [this] {
        if (!icon_ || !icon_->isVisible())
            return;
        // The one item registers again under the name it has, and only where the watcher does
        // not know it (one that came before its host refused it): registered twice, or withdrawn
        // and shown anew, it would be a second item beside the first to some hosts.
        whetherListed([this](const QString& name, bool listed) {
            if (listed) {
                setAreaShown(true);
                return;
            }
            auto call = QDBusMessage::createMethodCall(kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem");
            call << name;
            auto* pending = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
            connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                // Refused by a watcher whose host is not there yet: its host's arrival asks again.
                if (!finished->isError())
                    setAreaShown(true);
            });
        });
    });
}

void QtStatusItem::watcherCameBack()
{
    // The toolkit registers the item with it; the area shows again once the watcher lists it.
    QTimer::singleShot(0, this, [this] {
        if (!icon_ || !icon_->isVisible())
            return;
        whetherListed([this](const QString&, bool listed) {
            if (listed)
                setAreaShown(true);
        });
    });
}

void QtStatusItem::itemRegistered(const QString& service)
{
    if (!itemName_.isEmpty() && (service == itemName_ || service.startsWith(itemName_ + "/")))
        setAreaShown(true);
}

void QtStatusItem::hostMayHaveGone()
{
    QTimer::singleShot(kHostAbsenceMilliseconds, this, &QtStatusItem::askWhetherHostIsThere);
}

void QtStatusItem::askWhetherHostIsThere()
{
    if (!icon_ || !icon_->isVisible())
        return;
    // Only an item of the status area's protocol depends on its host.
    withItemName([this](const QString&) {
        // Asked of the watcher itself: gone, or there without a host, nothing shows the item.
        auto call = QDBusMessage::createMethodCall(kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get");
        call << QString::fromUtf8(kWatcher) << QStringLiteral("IsStatusNotifierHostRegistered");
        auto* pending = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
        connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            QDBusPendingReply<QDBusVariant> reply = *finished;
            if (reply.isError() || !reply.value().variant().toBool())
                setAreaShown(false);
        });
    });
}

void QtStatusItem::setAreaShown(bool shown)
{
    if (areaShown_ == shown)
        return;
    areaShown_ = shown;
    if (areaHandler_)
        areaHandler_(shown);
}

void QtStatusItem::setMenu(std::vector<MenuEntry> entries)
{
    auto menu = std::make_unique<QMenu>();
    for (auto& entry : entries)
        QObject::connect(menu->addAction(QString::fromStdString(entry.title)), &QAction::triggered, menu.get(),
                         [action = std::move(entry.action)] {
                             if (action)
                                 action();
                         });
    if (icon_)
        icon_->setContextMenu(menu.get());
    menu_ = std::move(menu);
}

QRect QtStatusItem::geometry() const
{
    return icon_ ? icon_->geometry() : QRect();
}

}  // namespace quorvia
