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
// host registered, or the watcher's name appears again), the item registers again.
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

private slots:
    void hostCameBack();

private:
    QPointer<QSystemTrayIcon> icon_;
    std::unique_ptr<QMenu> menu_;
    std::function<void()> handler_;
};

}  // namespace quorvia
