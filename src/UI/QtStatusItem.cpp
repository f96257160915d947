#include "UI/QtStatusItem.h"

#include "UI/Images.h"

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
}

QtStatusItem::~QtStatusItem()
{
    icon_->hide();
}

void QtStatusItem::setImage(const std::string& name, double opacity)
{
    icon_->setIcon(QIcon(QPixmap::fromImage(trayImage(QString::fromStdString(name), opacity, panelInk()))));
    if (!icon_->isVisible())
        icon_->show();
}

QRect QtStatusItem::geometry() const
{
    return icon_->geometry();
}

}  // namespace quorvia
