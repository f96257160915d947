#pragma once

#include <QAbstractScrollArea>

#include <functional>
#include <vector>

namespace quorvia {

class TransferTableCell;

// A list of rows of one height that makes views only for the rows on screen, reusing the
// transfer cells that scrolled away (a ledger holds up to a thousand rows).
class TransferTableView : public QAbstractScrollArea {
    Q_OBJECT
public:
    struct DataSource {
        std::function<int()> numberOfRows;
        std::function<int()> heightOfRow;
        // The view of a row: a dequeued cell filled, or another view of the data source's.
        std::function<QWidget*(int row)> viewForRow;
        // A click at a row; -1 below the rows.
        std::function<void(int row)> clicked;
    };

    explicit TransferTableView(QWidget* parent = nullptr);

    void setDataSource(DataSource source) { source_ = std::move(source); }
    void reloadData();
    // A hidden transfer cell made earlier, or a new one.
    TransferTableCell* dequeueReusableCell();
    // The views of the rows on screen, in row order.
    std::vector<std::pair<int, QWidget*>> visibleRows() const { return visible_; }
    std::vector<TransferTableCell*> visibleCells() const;
    void setShowsVerticalScroller(bool shows);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void layoutRows();

    DataSource source_;
    std::vector<TransferTableCell*> cells_;
    std::vector<std::pair<int, QWidget*>> visible_;
    // During a reload: the cells that were on screen before it.
    std::vector<TransferTableCell*> reloaded_;
    int rows_ = 0;
    int rowHeight_ = 60;
};

}  // namespace quorvia
