#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace quorvia::uninstaller {

class UninstallStrings;

// Last window, with Close. Closing it is the same as Close.
class UninstallFinishedViewController : public QWidget {
public:
    explicit UninstallFinishedViewController(const UninstallStrings& strings);

    QLabel* icon;
    QLabel* titleLabel;
    QLabel* subtitleLabel;
    QPushButton* button;

    std::function<void()> didTapCloseButton;

protected:
    void closeEvent(QCloseEvent* event) override;
};

}  // namespace quorvia::uninstaller
