/*
 * Shows a long list by giving views only to the rows inside the viewport. A reload, a resize and a
 * scroll all end in layoutRows, which works out the visible range, hides views outside it, asks
 * the data source for the ones it lacks and places them. visible_ pairs each row on screen with
 * its view; a cell from cells_ that is not in it counts as free for dequeueReusableCell, which the
 * data source can call from viewForRow.
 */
#include "UI/TransferTableView.h"

#include "UI/TransferTableCell.h"

#include <QMouseEvent>
#include <QScrollBar>

#include <algorithm>
#include <utility>

namespace quorvia {

TransferTableView::TransferTableView(QWidget* parent) : QAbstractScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    verticalScrollBar()->setSingleStep(20);
}

void TransferTableView::setShowsVerticalScroller(bool shows)
{
    setVerticalScrollBarPolicy(shows ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

// A cell counts as taken only once layoutRows has put it in visible_, after viewForRow returns, so
// two calls within one viewForRow give the same cell.
TransferTableCell* TransferTableView::dequeueReusableCell()
{
    // The cells a reload took off the rows come first, in row order, so that a row mostly
    // keeps its cell and nothing moves that did not change.
    for (TransferTableCell* cell : reloaded_) {
        const bool inUse = std::any_of(visible_.begin(), visible_.end(), [cell](const auto& each) { return each.second == cell; });
        if (!inUse) {
            cell->prepareForReuse();
            return cell;
        }
    }
    for (TransferTableCell* cell : cells_) {
        const bool inUse = std::any_of(visible_.begin(), visible_.end(), [cell](const auto& each) { return each.second == cell; });
        if (!inUse) {
            cell->prepareForReuse();
            return cell;
        }
    }
    auto* cell = new TransferTableCell(viewport());
    cells_.push_back(cell);
    return cell;
}

std::vector<TransferTableCell*> TransferTableView::visibleCells() const
{
    std::vector<TransferTableCell*> cells;
    for (const auto& [row, view] : visible_)
        if (auto* cell = qobject_cast<TransferTableCell*>(view))
            cells.push_back(cell);
    return cells;
}

void TransferTableView::reloadData()
{
    rows_ = source_.numberOfRows ? source_.numberOfRows() : 0;
    rowHeight_ = source_.heightOfRow ? source_.heightOfRow() : 60;
    // The views on screen are filled again where they are instead of hidden and shown again:
    // hiding and showing them was most of a reload's layout and painting.
    const auto shown = std::exchange(visible_, {});
    for (const auto& [row, view] : shown)
        if (auto* cell = qobject_cast<TransferTableCell*>(view))
            reloaded_.push_back(cell);
    layoutRows();
    reloaded_.clear();
    // Views that no row took up again, for instance after the list got shorter, are still showing
    // and are hidden here.
    for (const auto& [row, view] : shown) {
        const bool kept = std::any_of(visible_.begin(), visible_.end(), [view](const auto& each) { return each.second == view; });
        if (!kept)
            view->hide();
    }
}

void TransferTableView::layoutRows()
{
    const int total = rows_ * rowHeight_;
    // Set before the value is read: Qt clamps the value to a smaller range, and that change comes
    // back here through scrollContentsBy before this call has read visible_.
    verticalScrollBar()->setRange(0, std::max(0, total - viewport()->height()));
    verticalScrollBar()->setPageStep(viewport()->height());
    const int top = verticalScrollBar()->value();
    // With rows of 60, a scroll position of 150 and a viewport of 300, rows 150 / 60 = 2 to 450 /
    // 60 = 7 are on screen. An empty list or a height of 0 gives last = -1, and the loop makes
    // nothing.
    const int first = rowHeight_ > 0 ? top / rowHeight_ : 0;
    const int last = rowHeight_ > 0 ? std::min(rows_ - 1, (top + viewport()->height()) / rowHeight_) : -1;
    // Rows that left the screen give their views back before new rows ask for one.
    std::vector<std::pair<int, QWidget*>> kept;
    for (auto& [row, view] : visible_) {
        if (row >= first && row <= last)
            kept.emplace_back(row, view);
        else
            view->hide();
    }
    visible_ = kept;
    for (int row = first; row <= last; ++row) {
        auto found = std::find_if(visible_.begin(), visible_.end(), [row](const auto& each) { return each.first == row; });
        QWidget* view = found != visible_.end() ? found->second : nullptr;
        if (!view && source_.viewForRow) {
            view = source_.viewForRow(row);
            if (!view)
                continue;
            if (view->parentWidget() != viewport())
                view->setParent(viewport());
            visible_.emplace_back(row, view);
        }
        view->setGeometry(0, row * rowHeight_ - top, viewport()->width(), rowHeight_);
        view->show();
    }
    // New rows were appended behind the kept ones, which is out of order after scrolling up;
    // visibleCells and the next reload count on row order.
    std::sort(visible_.begin(), visible_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

void TransferTableView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    layoutRows();
}

void TransferTableView::scrollContentsBy(int, int)
{
    layoutRows();
}

void TransferTableView::mousePressEvent(QMouseEvent* event)
{
    // Taken here so that the release comes back to this view.
    event->accept();
}

void TransferTableView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !source_.clicked)
        return;
    // From viewport to list coordinates: a release at 100 with the list scrolled by 150 is 250 /
    // 60 = row 4.
    const int y = event->position().toPoint().y() + verticalScrollBar()->value();
    const int row = rowHeight_ > 0 ? y / rowHeight_ : -1;
    source_.clicked(row >= 0 && row < rows_ ? row : -1);
}

}  // namespace quorvia
