#pragma once

#include "UI/StatusItem.h"

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <memory>

namespace quorvia {

// `StatusItem` as a `QSystemTrayIcon` (a StatusNotifierItem on current desktops). The image reads
// on dark and light panels. Whenever the status area's host comes back (the watcher says a
// host registered), the one item registers again under its own name unless the watcher already
// lists it; a watcher that comes back is told of the item by the toolkit. When the watcher goes,
// or says no host is there, the area counts as gone until the watcher lists the item again.
class QtStatusItem : public QObject, public StatusItem {
    Q_OBJECT
public:
    QtStatusItem();
    ~QtStatusItem() override;

    void setImage(const std::string& name, double opacity) override;
    void setActivationHandler(std::function<void()> handler) override { handler_ = std::move(handler); }
    void setMenu(std::vector<MenuEntry> entries) override;
    QMenu* menu() const { return menu_.get(); }
    QRect geometry() const override;
    void setAreaHandler(std::function<void(bool shown)> handler) override { areaHandler_ = std::move(handler); }

private slots:
    void hostCameBack();
    void watcherCameBack();
    void itemRegistered(const QString& service);
    void hostMayHaveGone();

private:
    void askWhetherHostIsThere();
    // Runs `then` with the bus name the item is registered under; never when it has none (a
    // tray of another kind).
    void withItemName(std::function<void(const QString&)> then);
    void setAreaShown(bool shown);
    // Runs `then` with the item's name and whether the watcher lists it; never when the watcher
    // does not answer.
    void whetherListed(std::function<void(const QString& name, bool listed)> then);

    QPointer<QSystemTrayIcon> icon_;
    std::unique_ptr<QMenu> menu_;
    std::function<void()> handler_;
    std::function<void(bool)> areaHandler_;
    bool areaShown_ = true;
    QString itemName_;  // found at the first host event
};

}  // namespace quorvia
