#include "UI/Preferences/PreferencesWindowController.h"

#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "UI/Preferences/PreferencesViewController.h"
#include "UI/WindowList.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace quorvia {

PreferencesWindowController::PreferencesWindowController(PopoverEnvironment environment, QWidget* parent)
    : QVWindow(parent), content_(new PreferencesViewController(std::move(environment), this))
{
    setWindowTitle(QString::fromStdString(L("title", "Preferences")));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content_);
    const int height = std::max(PreferencesViewController::kMinimumHeight, content_->sizeHint().height());
    resize(PreferencesViewController::kWidth, height);
}

PreferencesWindowController* PreferencesWindowController::first()
{
    return WindowList::find<PreferencesWindowController>();
}

PreferencesWindowController* PreferencesWindowController::showPreferences(PopoverEnvironment environment)
{
    if (first())
        return nullptr;
    auto* window = new PreferencesWindowController(std::move(environment));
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

void PreferencesWindowController::showEvent(QShowEvent* event)
{
    QVWindow::showEvent(event);
    content_->viewWillAppear();
}

void PreferencesWindowController::closeEvent(QCloseEvent* event)
{
    content_->viewWillDisappear();
    QVWindow::closeEvent(event);
}

}  // namespace quorvia
