/*
 * Puts the wizard's content into a window of its own, titles and sizes it, and finds an open one
 * again through WindowList.
 */
#include "UI/Reindex/ReindexWizardWindowController.h"

#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "UI/Reindex/ReindexWizardViewController.h"
#include "UI/WindowList.h"

#include <QPushButton>

namespace quorvia {

ReindexWizardWindowController::ReindexWizardWindowController(PopoverEnvironment environment, QWidget* parent)
    : QVWindow(parent), content_(new ReindexWizardViewController(std::move(environment), this))
{
    setWindowTitle(QString::fromStdString(L("repair.window.title", "Preferences")));
    setContent(content_);
    resize(760, 420);
}

ReindexWizardWindowController* ReindexWizardWindowController::first()
{
    return WindowList::find<ReindexWizardWindowController>();
}

// Opens a new window on each call; a caller that wants a single wizard must ask first()
// beforehand. The window has no parent.
ReindexWizardWindowController* ReindexWizardWindowController::showWizard(PopoverEnvironment environment)
{
    auto* window = new ReindexWizardWindowController(std::move(environment));
    window->presentCentred();
    return window;
}

// Gives Continue the keyboard focus each time the window is shown.
void ReindexWizardWindowController::showEvent(QShowEvent* event)
{
    QVWindow::showEvent(event);
    content_->continueButton()->setFocus();
}

}  // namespace quorvia
