/*
 * Runs the download of an update installer in a small window, from the first show to the hand-over
 * of the package. Showing the view starts an InstallerDownload, whose callbacks move the bar and
 * the byte counts and finally reach didFinish. A verified package turns the cancel button into the
 * install button; a click then hands the package over and, if that succeeds, calls the
 * environment's quit function. The other outcomes lead to closing the window, with an alert first
 * unless the download was cancelled. Callbacks hold the view through QPointer, since answers can
 * come after it is gone.
 */
#include "UI/Update/DownloadViewController.h"

#include "CoreLib/Base/ByteCountFormatter.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Base/Services/AlertPresenter.h"
#include "UI/QtAlertPresenter.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace quorvia {

namespace {

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

}  // namespace

DownloadViewController::DownloadViewController(std::string downloadLink, std::string expectedSha,
                                               DownloadEnvironment environment, QWidget* parent)
    : QWidget(parent),
      downloadLink_(std::move(downloadLink)),
      expectedSha_(std::move(expectedSha)),
      environment_(std::move(environment))
{
    titleLabel_ = new QLabel(text(L("downloading.update.title", "Updates")), this);
    QFont heading = titleLabel_->font();
    heading.setBold(true);
    titleLabel_->setFont(heading);
    progressBar_ = new QProgressBar(this);
    progressBar_->setRange(0, 100);
    progressBar_->setValue(0);
    progressBar_->setTextVisible(false);
    infoLabel_ = new QLabel(this);
    actionButton_ = new QPushButton(text(L("cancel", "Common")), this);
    notNowButton_ = new QPushButton(text(L("not.now", "Updates")), this);
    notNowButton_->setVisible(false);
    actionButton_->setDefault(true);
    connect(actionButton_, &QPushButton::clicked, this, [this] { didTapActionButton(); });
    connect(notNowButton_, &QPushButton::clicked, this, [this] { didTapNotNowButton(); });
    // Return acts on the action button, Escape on the not-now button while it shows.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        // click does nothing on a disabled button, so these keys are inert too once
        // continueInstallAction has disabled it.
        connect(shortcut, &QShortcut::activated, this, [this] { actionButton_->click(); });
    }
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    // While the download runs the not-now button is hidden and Escape does nothing here, so it
    // does not abort.
    connect(escape, &QShortcut::activated, this, [this] {
        if (notNowButton_->isVisible())
            notNowButton_->click();
    });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(notNowButton_);
    buttons->addWidget(actionButton_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->addWidget(titleLabel_);
    layout->addWidget(progressBar_);
    layout->addWidget(infoLabel_);
    layout->addLayout(buttons);
    setMinimumWidth(420);
    updateProgressLabelWith(0, 0);
}

DownloadViewController::~DownloadViewController() = default;

ServiceRegistry& DownloadViewController::registry() const
{
    return environment_.registry ? *environment_.registry : ServiceRegistry::shared();
}

void DownloadViewController::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A window can be shown more than once; the flag keeps it to one download.
    if (!started_) {
        started_ = true;
        startDownload();
    }
}

void DownloadViewController::startDownload()
{
    InstallerDownload::Environment environment;
    environment.registry = &registry();
    environment.handOver = environment_.handOver;
    QPointer<DownloadViewController> self(this);
    environment.progress = [self](std::int64_t received, std::int64_t total) {
        if (!self)
            return;
        self->updateProgressLabelWith(received, total);
        // Without a known total the bar stays where it is. Multiplying before dividing keeps the
        // integer result: 50 of 200 gives 5000 / 200 = 25, while 50 / 200 would be 0.
        if (total > 0)
            self->progressBar_->setValue(static_cast<int>(received * 100 / total));
    };
    environment.finished = [self](InstallerDownload::Outcome outcome, const Error& error) {
        if (self)
            self->didFinish(outcome, error);
    };
    download_ = InstallerDownload::create(downloadLink_, expectedSha_, std::move(environment));
    download_->startDownload();
}

// The constructor calls it with 0 and 0 to fill the line before any byte has come; a negative
// total is shown as 0.
void DownloadViewController::updateProgressLabelWith(std::int64_t received, std::int64_t total)
{
    infoLabel_->setText(text(localizedFormat("downloaded.progress", "Updates",
                                             ByteCountFormatter::numberAsHumanReadableFileSizeString(received),
                                             ByteCountFormatter::numberAsHumanReadableFileSizeString(std::max<std::int64_t>(total, 0)))));
}

// Failed and Corrupted close the window once their alert is answered. Cancelled shows nothing,
// since offerToAbortDownload closes the window itself. Verified leaves it open, with the action
// button now offering to install and the not-now button beside it.
void DownloadViewController::didFinish(InstallerDownload::Outcome outcome, const Error& error)
{
    infoLabel_->clear();
    switch (outcome) {
    case InstallerDownload::Outcome::Cancelled:
        titleLabel_->clear();
        return;  // the user aborted: no alert
    case InstallerDownload::Outcome::Failed:
        titleLabel_->clear();
        showAlert("download.error", L("download.error", "Updates"), error.message, {L("ok", "Common")},
                  [this](bool) { closeWindow(); });
        return;
    case InstallerDownload::Outcome::Corrupted:
        titleLabel_->setText(text(L("download.completed.title", "Updates")));
        showAlert("file.corrupted", L("file.corrupted", "Updates"), L("file.corrupted.info", "Updates"),
                  {L("ok", "Common")}, [this](bool) { closeWindow(); });
        return;
    case InstallerDownload::Outcome::Verified:
        titleLabel_->setText(text(L("download.completed.title", "Updates")));
        progressBar_->setValue(100);
        actionButton_->setText(text(L("quit.and.install", "Updates")));
        notNowButton_->setVisible(true);
        return;
    }
}

// One button with two meanings, chosen by the download's state at the click: while it runs the
// click asks about aborting, later it goes on to the install. After a failure it does nothing, as
// didFinish has put up an alert that closes the window.
void DownloadViewController::didTapActionButton()
{
    if (!download_)
        return;
    if (download_->downloading()) {
        offerToAbortDownload();
        return;
    }
    if (!download_->downloadFailed())
        continueInstallAction();
}

void DownloadViewController::offerToAbortDownload()
{
    // The transfer goes on while the question is open; "no" simply lets it continue.
    showAlert("abort.download.title", L("abort.download.title", "Updates"), L("abort.download.info", "Updates"),
              {L("abort", "Common"), L("no", "Common")}, [this](bool abort) {
                  // abort is true only for the first button, so the abort label has to stay first
                  // in the list.
                  if (!abort || !download_)
                      return;
                  download_->cancel();
                  closeWindow();
              });
}

void DownloadViewController::continueInstallAction()
{
    // Checked before the hand-over, because a successful one goes on to quit. During a sync the
    // user gets an alert, the window closes and the package is not handed over.
    if (registry().isSyncInProgress()) {
        showAlert("syncing.title", L("syncing.title", "Updates"), L("syncing.msg", "Updates"), {L("ok", "Common")},
                  [this](bool) { closeWindow(); });
        return;
    }
    // Stops a second click, or Return, from handing the package over again while the answer is
    // awaited. It is not enabled again, since a refusal closes the window.
    actionButton_->setEnabled(false);
    QPointer<DownloadViewController> self(this);
    download_->handOverVerifiedPackage([self](bool handedOver) {
        if (!self)
            return;
        if (!handedOver) {
            self->showAlert("file.corrupted", L("file.corrupted", "Updates"), L("file.corrupted.info", "Updates"),
                            {L("ok", "Common")}, [self](bool) {
                                if (self)
                                    self->closeWindow();
                            });
            return;
        }
        if (self->environment_.quit)
            self->environment_.quit();
    });
}

void DownloadViewController::didTapNotNowButton()
{
    closeWindow();
}

// The handler gets true for the first button and false for any other response. It runs only while
// this widget exists, which is what lets callers capture a bare this.
void DownloadViewController::showAlert(const std::string& identifier, const std::string& title,
                                       const std::string& message, std::vector<std::string> buttons,
                                       std::function<void(bool first)> handler)
{
    auto presenter = environment_.alertPresenter;
    if (!presenter) {
        // Held through a QPointer until the presenter asks for it, so a window destroyed meanwhile
        // yields null.
        QPointer<QWidget> window(this->window());
        presenter = std::make_shared<QtAlertPresenter>([window]() -> QWidget* { return window; });
    }
    AlertRequest request;
    request.identifier = identifier;
    request.title = title;
    request.message = message;
    request.buttons = std::move(buttons);
    request.attachToPopover = true;  // on the provider's window: the download window
    QPointer<DownloadViewController> self(this);
    presenter->present(request, [self, handler](AlertResponse response, const std::string&) {
        if (self && handler)
            handler(response == AlertResponse::FirstButton);
    });
}

// window() is the top-level widget around this view, or the view itself when it has no parent, so
// the whole window closes.
void DownloadViewController::closeWindow()
{
    if (QWidget* window = this->window())
        window->close();
}

}  // namespace quorvia
