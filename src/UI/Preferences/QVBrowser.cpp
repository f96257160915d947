#include "UI/Preferences/QVBrowser.h"

#include "CoreLib/SyncSelection/BrowserNode.h"
#include "UI/Preferences/BrowserModel.h"

#include <QKeyEvent>
#include <QListView>
#include <QResizeEvent>
#include <QScrollBar>

#include <algorithm>

namespace quorvia {

QVBrowser::QVBrowser(QWidget* parent) : QColumnView(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setResizeGripsVisible(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // A drill-down scrolls just far enough to show the new column, leaving a sliver of the
    // first; the view goes on to the next column's edge. The last value of a scroll animation
    // comes last, so the edge it settles on stays.
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) { snapToColumn(value); });
}

void QVBrowser::resizeEvent(QResizeEvent* event)
{
    QColumnView::resizeEvent(event);
    const int room = viewport()->width();
    const int count = std::max(1, room / kPreferredColumnWidth);
    columnWidth_ = std::max(1, room / count);
    // The list is reused for columns made later.
    setColumnWidths(QList<int>(32, columnWidth_));
    snapToColumn(horizontalScrollBar()->value());
}

void QVBrowser::snapToColumn(int value)
{
    QScrollBar* bar = horizontalScrollBar();
    const int remainder = value % columnWidth_;
    if (remainder == 0 || bar->isSliderDown())
        return;
    // Past the end the last column shows whole already; the view stays.
    if (const int edge = value - remainder + columnWidth_; edge <= bar->maximum())
        bar->setValue(edge);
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
