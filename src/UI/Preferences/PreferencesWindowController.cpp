/*
 * Wraps the tabs in a window, sizes it to them and passes its show and close events on to them.
 */
#include "UI/Preferences/PreferencesWindowController.h"

#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "UI/Preferences/PreferencesViewController.h"
#include "UI/WindowList.h"

#include <QCloseEvent>
#include <QKeySequence>
#include <QShortcut>

namespace quorvia {

PreferencesWindowController::PreferencesWindowController(PopoverEnvironment environment, QWidget* parent)
    : QVWindow(parent), content_(new PreferencesViewController(std::move(environment), this))
{
    setWindowTitle(QString::fromStdString(L("title", "Preferences")));
    setContent(content_);
    // A size hint of 150 gives the minimum of 194, while one of 420 is used as it is.
    const int height = std::max(PreferencesViewController::kMinimumHeight, content_->sizeHint().height());
    resize(PreferencesViewController::kWidth, height);
    // Escape closes the window from whichever tab, as its cancel does.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &PreferencesWindowController::cancel);
}

PreferencesWindowController* PreferencesWindowController::first()
{
    return WindowList::find<PreferencesWindowController>();
}

PreferencesWindowController* PreferencesWindowController::showPreferences(PopoverEnvironment environment)
{
    // Callers must expect null here: it means a window was already open.
    if (first())
        return nullptr;
    auto* window = new PreferencesWindowController(std::move(environment));
    window->presentCentred();
    return window;
}

void PreferencesWindowController::showEvent(QShowEvent* event)
{
    // Qt can send more than one show event while the window is open, for instance after it was
    // minimized; the tabs ignore the repeats.
    QVWindow::showEvent(event);
    content_->viewWillAppear();
}

void PreferencesWindowController::closeEvent(QCloseEvent* event)
{
    // Escape ends here as well, since cancel calls close(); the front tab is told before the base
    // class handles the event.
    content_->viewWillDisappear();
    QVWindow::closeEvent(event);
}

}  // namespace quorvia
