#include "UI/QtStatusItem.h"

#include "UI/Images.h"

#include <QCoreApplication>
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
    icon_->setIcon(QIcon(QPixmap::fromImage(trayImage(QString::fromStdString(name), opacity, panelInk()))));
    if (!icon_->isVisible())
        icon_->show();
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
