#pragma once

#include "UI/StatusItem.h"

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

namespace quorvia {

// `StatusItem` as a `QSystemTrayIcon` (a StatusNotifierItem on current desktops). The image is
// painted in one colour that stands out against the panel.
class QtStatusItem : public QObject, public StatusItem {
    Q_OBJECT
public:
    QtStatusItem();
    ~QtStatusItem() override;

    void setImage(const std::string& name, double opacity) override;
    void setActivationHandler(std::function<void()> handler) override { handler_ = std::move(handler); }
    QRect geometry() const override;

private:
    QPointer<QSystemTrayIcon> icon_;
    std::function<void()> handler_;
};

}  // namespace quorvia
