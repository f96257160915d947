#pragma once

#include <QWidget>

class QLabel;
class QProgressBar;

namespace quorvia::uninstaller {

class UninstallStrings;

// Second window, while the removal runs; it cannot be closed.
class UninstallProgressViewController : public QWidget {
public:
    UninstallProgressViewController(const UninstallStrings& strings, const QString& productName);

    // From 0 to 1.
    void setProgress(double value);
    double progress() const;

    QLabel* icon;
    QLabel* messageLabel;
    QProgressBar* progressIndicator;

protected:
    void closeEvent(QCloseEvent* event) override;
};

}  // namespace quorvia::uninstaller
