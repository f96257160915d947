/*
 * Lists a window when it is presented and takes it off the list when it closes.
 */
#include "UI/QVWindow.h"

#include "UI/WindowList.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace quorvia {

QVWindow::QVWindow(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setAttribute(Qt::WA_DeleteOnClose);
}

void QVWindow::presentCentred()
{
    WindowList::add(this);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    show();
    raise();
    activateWindow();
}

void QVWindow::setContent(QWidget* content)
{
    // Meant for one call per window: Qt does not replace a layout that is already set.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
}

void QVWindow::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    // Delisted while the object still exists; Qt deletes it after this handler returns.
    if (event->isAccepted())
        WindowList::remove(this);
}

}  // namespace quorvia
