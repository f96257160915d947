#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace quorvia::uninstaller {

class UninstallStrings;

// First window: what will be removed, with Uninstall and Cancel. Closing it cancels.
class UninstallIntroViewController : public QWidget {
public:
    UninstallIntroViewController(const UninstallStrings& strings, const QString& productName);

    QLabel* icon;
    QLabel* titleLabel;
    QLabel* subtitleLabel;
    QPushButton* uninstallButton;
    QPushButton* cancelButton;

    std::function<void()> didTapUninstallButton;
    std::function<void()> didTapCancelButton;

protected:
    void closeEvent(QCloseEvent* event) override;
};

}  // namespace quorvia::uninstaller
