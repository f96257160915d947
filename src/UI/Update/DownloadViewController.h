#pragma once

#include "CoreLib/Update/InstallerDownload.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;

namespace quorvia {

class AlertPresenter;
class ServiceRegistry;

// What the download window needs beyond the registry; each may be left empty.
struct DownloadEnvironment {
    ServiceRegistry* registry = nullptr;
    // Alerts of the window; empty: sheets on the download window itself.
    std::shared_ptr<AlertPresenter> alertPresenter;
    // Hands the verified package to the desktop (see InstallerDownload).
    std::function<void(const std::filesystem::path& package)> handOver;
    // The application's normal termination, after the hand-over.
    std::function<void()> quit;
};

// The content of the download window: downloads the package when it first appears, shows the
// progress, verifies the digest and then offers to quit and install.
class DownloadViewController : public QWidget {
    Q_OBJECT
public:
    DownloadViewController(std::string downloadLink, std::string expectedSha, DownloadEnvironment environment,
                           QWidget* parent = nullptr);
    ~DownloadViewController() override;

    QLabel* titleLabel() const { return titleLabel_; }
    QProgressBar* progressBar() const { return progressBar_; }
    QLabel* infoLabel() const { return infoLabel_; }
    QPushButton* actionButton() const { return actionButton_; }
    QPushButton* notNowButton() const { return notNowButton_; }
    const std::shared_ptr<InstallerDownload>& download() const { return download_; }

    void startDownload();
    void updateProgressLabelWith(std::int64_t received, std::int64_t total);
    void didTapActionButton();
    void offerToAbortDownload();
    void continueInstallAction();
    void didTapNotNowButton();

protected:
    void showEvent(QShowEvent* event) override;

private:
    ServiceRegistry& registry() const;
    void didFinish(InstallerDownload::Outcome outcome, const Error& error);
    void showAlert(const std::string& identifier, const std::string& title, const std::string& message,
                   std::vector<std::string> buttons, std::function<void(bool first)> handler);
    void closeWindow();

    std::string downloadLink_;
    std::string expectedSha_;
    DownloadEnvironment environment_;
    std::shared_ptr<InstallerDownload> download_;
    bool started_ = false;
    QLabel* titleLabel_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QLabel* infoLabel_ = nullptr;
    QPushButton* actionButton_ = nullptr;
    QPushButton* notNowButton_ = nullptr;
};

}  // namespace quorvia
