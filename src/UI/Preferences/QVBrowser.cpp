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
    relayColumns();
    snapToColumn(horizontalScrollBar()->value());
}

void QVBrowser::relayColumns()
{
    // The view resizes its columns where they stand and makes a new one at its own width: each
    // takes the width of all and follows the one before it, or gaps and odd widths leave
    // columns cut at the view's edges.
    std::vector<QAbstractItemView*> columns;
    for (auto* column : viewport()->findChildren<QListView*>(Qt::FindDirectChildrenOnly))
        columns.push_back(column);
    std::sort(columns.begin(), columns.end(), [](auto* a, auto* b) { return a->x() < b->x(); });
    if (columns.empty())
        return;
    int x = columns.front()->x();
    for (auto* column : columns) {
        column->setGeometry(x, column->y(), columnWidth_, column->height());
        x += columnWidth_;
    }
    updateGeometries();
}

void QVBrowser::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    QColumnView::currentChanged(current, previous);
    relayColumns();
}

std::pair<std::vector<int>, int> QVBrowser::columnEdges(int value) const
{
    // Where each column on screen starts, and where the last one ends, in content coordinates
    // (columns may differ in width, and the view may hold room after the last one).
    std::vector<int> edges;
    int end = 0;
    for (auto* column : viewport()->findChildren<QListView*>(Qt::FindDirectChildrenOnly)) {
        if (!column->isVisible())
            continue;
        edges.push_back(column->x() + value);
        end = std::max(end, column->x() + value + column->width());
    }
    std::sort(edges.begin(), edges.end());
    return {edges, end};
}

void QVBrowser::snapToColumn(int value)
{
    QScrollBar* bar = horizontalScrollBar();
    if (bar->isSliderDown())
        return;
    const auto [edges, end] = columnEdges(value);
    if (edges.empty() || std::find(edges.begin(), edges.end(), value) != edges.end())
        return;
    // On to the next column's edge; when the view cannot go that far, back to the edge before,
    // as long as the last column still shows whole from there.
    auto up = std::upper_bound(edges.begin(), edges.end(), value);
    if (up != edges.end() && *up <= bar->maximum()) {
        bar->setValue(*up);
        return;
    }
    if (up != edges.begin() && end - *std::prev(up) <= viewport()->width())
        bar->setValue(*std::prev(up));
}

void QVBrowser::revealLastColumn()
{
    QScrollBar* bar = horizontalScrollBar();
    const auto [edges, end] = columnEdges(bar->value());
    // The first column edge from which the last column shows whole.
    for (int edge : edges)
        if (end - edge <= viewport()->width()) {
            if (edge > bar->value())
                bar->setValue(std::min(edge, bar->maximum()));
            return;
        }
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
        // The column came after the drill-down's scroll: it is brought into view whole.
        relayColumns();
        revealLastColumn();
    }
    viewport()->update();
    emit redrawn();
}

}  // namespace quorvia
