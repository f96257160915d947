#include "UI/QVWindow.h"

#include "UI/WindowList.h"

#include <QCloseEvent>

namespace quorvia {

QVWindow::QVWindow(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setAttribute(Qt::WA_DeleteOnClose);
}

void QVWindow::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    if (event->isAccepted())
        WindowList::remove(this);
}

}  // namespace quorvia
