#include "UI/QtStatusItem.h"

#include "UI/Images.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QTimer>
#include <QGuiApplication>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace quorvia {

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
    constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
    auto bus = QDBusConnection::sessionBus();
    bus.connect(kWatcher, "/StatusNotifierWatcher", kWatcher, "StatusNotifierHostRegistered", this, SLOT(hostCameBack()));
    auto* watcher = new QDBusServiceWatcher(kWatcher, bus, QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, &QtStatusItem::hostCameBack);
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

void QtStatusItem::hostCameBack()
{
    // After the signal's other receivers: the host may still be taking its name.
    QTimer::singleShot(0, this, [this] {
        if (!icon_ || !icon_->isVisible())
            return;
        // Hiding withdraws the item and showing registers it anew with the watcher.
        icon_->hide();
        icon_->show();
    });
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
