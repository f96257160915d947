/*
 * Drives the uninstall from the question through the removal to the closing window, as a chain of
 * delayed steps on the main thread. A confirmed tap replaces the intro with the progress window,
 * then each step does its work, moves the bar and schedules the next through the environment. The
 * application goes first; if that fails, the process ends with status 1 and the data and
 * preferences stay.
 */
#include "Uninstaller/UninstallWindowController.h"

#include "Uninstaller/UninstallFinishedViewController.h"
#include "Uninstaller/UninstallIntroViewController.h"
#include "Uninstaller/UninstallLog.h"
#include "Uninstaller/UninstallProgressViewController.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

namespace quorvia::uninstaller {

namespace {

// In seconds, the unit that the environment's delay takes.
constexpr double kStageInterval = 1.0;

}  // namespace

UninstallWindowController::UninstallWindowController(UninstallPlan plan, UninstallStrings strings,
                                                     UninstallRemover remover, UninstallEnvironment environment)
    : plan_(std::move(plan)),
      strings_(std::move(strings)),
      remover_(std::move(remover)),
      environment_(std::move(environment))
{
}

// Defined here, where the three view controllers are complete types, as their unique_ptr members
// need for deletion.
UninstallWindowController::~UninstallWindowController() = default;

void UninstallWindowController::showWindow()
{
    const QString product = QString::fromStdString(plan_.productName);
    intro_ = std::make_unique<UninstallIntroViewController>(strings_, product);
    intro_->didTapUninstallButton = [this] { didTapUninstall(); };
    intro_->didTapCancelButton = [this] {
        intro_->hide();
        environment_.exit(0);
    };
    present(intro_.get());
}

void UninstallWindowController::didTapUninstall()
{
    // Its unsent changes and open stores would go with its files: it quits first.
    if (environment_.clientIsRunning && environment_.clientIsRunning()) {
        systemLog(plan_.productName + " is running: nothing is removed until it quits");
        intro_->subtitleLabel->setText(strings_.format("client.running", QString::fromStdString(plan_.productName)));
        return;
    }
    showUninstallProgressDialog();
}

void UninstallWindowController::showUninstallProgressDialog()
{
    progress_ = std::make_unique<UninstallProgressViewController>(strings_, QString::fromStdString(plan_.productName));
    // The new window shows before the old one closes, so the user is not left without one between
    // stages.
    present(progress_.get());
    intro_->close();
    intro_.reset();
    environment_.after(kStageInterval, [this] { continueUninstallProcedure(); });
}

void UninstallWindowController::continueUninstallProcedure()
{
    if (!remover_.deleteApplication(plan_.application)) {
        environment_.exit(1);
        return;
    }
    progress_->setProgress(0.4);
    // The delayed blocks capture this, so the controller must outlive them. Leaving out the time
    // the removal takes, the bar stands at 0.4 after one second, 0.8 after two and 1.0 after
    // three, and the last window comes after four.
    environment_.after(kStageInterval, [this] {
        remover_.deleteData(plan_.dataDirectory);
        remover_.deletePreferencesFile(plan_.preferencesFile);
        progress_->setProgress(0.8);
        environment_.after(kStageInterval, [this] {
            progress_->setProgress(1.0);
            environment_.after(kStageInterval, [this] { finish(); });
        });
    });
}

void UninstallWindowController::finish()
{
    finished_ = std::make_unique<UninstallFinishedViewController>(strings_);
    finished_->didTapCloseButton = [this] {
        finished_->hide();
        environment_.exit(0);
    };
    present(finished_.get());
    progress_->close();
    progress_.reset();
}

void UninstallWindowController::present(QWidget* window)
{
    window->setWindowTitle(strings_.format("uninstaller", QString::fromStdString(plan_.productName)));
    // The size must be settled first, since the centring below works from the frame's size.
    window->adjustSize();
    if (QScreen* screen = QApplication::primaryScreen()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace quorvia::uninstaller
