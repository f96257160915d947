#include "UI/Preferences/QVBrowser.h"

#include "CoreLib/SyncSelection/BrowserNode.h"
#include "UI/Preferences/BrowserModel.h"

#include <QKeyEvent>
#include <QListView>

namespace quorvia {

QVBrowser::QVBrowser(QWidget* parent) : QColumnView(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setResizeGripsVisible(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
}

BrowserModel* QVBrowser::browserModel() const
{
    return qobject_cast<BrowserModel*>(model());
}

QAbstractItemView* QVBrowser::createColumn(const QModelIndex& rootIndex)
{
    QAbstractItemView* column = QColumnView::createColumn(rootIndex);
    column->installEventFilter(this);
    if (auto* list = qobject_cast<QListView*>(column))
        list->setUniformItemSizes(true);
    return column;
}

bool QVBrowser::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Space) {
            // The rule acts when the key comes up; the press must not reach the list's own handling.
            if (event->type() == QEvent::KeyRelease && !key->isAutoRepeat())
                toggle(currentIndex());
            return true;
        }
    }
    return QColumnView::eventFilter(watched, event);
}

void QVBrowser::toggle(const QModelIndex& index)
{
    BrowserModel* browser = browserModel();
    BrowserNode* node = browser ? browser->node(index) : nullptr;
    if (!node || !node->enabled())
        return;
    node->setState(node->state() == 1 ? 0 : 1);
    node->updateParents();
    auto above = node->parent();
    browser->refreshLevel(above.get());
}

void QVBrowser::redraw()
{
    BrowserModel* browser = browserModel();
    if (browser)
        browser->refresh();
    // The column browser hides a column that opened without rows; it shows it once they came.
    const QModelIndex current = currentIndex();
    if (browser && current.isValid() && browser->rowCount(current) > 0) {
        for (auto* column : findChildren<QAbstractItemView*>(Qt::FindDirectChildrenOnly))
            if (column->rootIndex() == current && !column->isVisible())
                column->setVisible(true);
        for (auto* column : viewport()->findChildren<QAbstractItemView*>())
            if (column->rootIndex() == current && !column->isVisible())
                column->setVisible(true);
    }
    viewport()->update();
    emit redrawn();
}

}  // namespace quorvia
