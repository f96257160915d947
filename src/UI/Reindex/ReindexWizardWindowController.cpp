#include "UI/Reindex/ReindexWizardWindowController.h"

#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "UI/Reindex/ReindexWizardViewController.h"
#include "UI/WindowList.h"

#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace quorvia {

ReindexWizardWindowController::ReindexWizardWindowController(PopoverEnvironment environment, QWidget* parent)
    : QVWindow(parent), content_(new ReindexWizardViewController(std::move(environment), this))
{
    setWindowTitle(QString::fromStdString(L("repair.window.title", "Preferences")));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content_);
    resize(760, 420);
}

ReindexWizardWindowController* ReindexWizardWindowController::first()
{
    return WindowList::find<ReindexWizardWindowController>();
}

ReindexWizardWindowController* ReindexWizardWindowController::showWizard(PopoverEnvironment environment)
{
    auto* window = new ReindexWizardWindowController(std::move(environment));
    WindowList::add(window);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

void ReindexWizardWindowController::showEvent(QShowEvent* event)
{
    QVWindow::showEvent(event);
    content_->continueButton()->setFocus();
}

}  // namespace quorvia
