#pragma once

#include <QColumnView>

#include <utility>
#include <vector>

namespace quorvia {

class BrowserModel;

// The column browser of the sync selection: column 0 lists the tenants, each further column the
// sub-containers of the row selected before it. The space bar on a selected row applies the
// check rule (checked becomes unchecked, anything else checked), as a click in its box does.
class QVBrowser : public QColumnView {
    Q_OBJECT
public:
    // Columns are as wide as the view holds whole ones; no narrower than this.
    static constexpr int kPreferredColumnWidth = 200;

    explicit QVBrowser(QWidget* parent = nullptr);

    BrowserModel* browserModel() const;
    // Announces built levels and repaints every column, the last one first.
    void redraw();
    // Applies the space bar's rule to the row.
    void toggle(const QModelIndex& index);

signals:
    void redrawn();

protected:
    QAbstractItemView* createColumn(const QModelIndex& rootIndex) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

private:
    // Scrolls on to the next column's edge (or back to the one before when the view ends first),
    // so that no column shows cut.
    void snapToColumn(int value);
    // Gives every column the same width, each following the one before it.
    void relayColumns();
    // Scrolls right as far as needed for the last column to show whole.
    void revealLastColumn();
    std::pair<std::vector<int>, int> columnEdges(int value) const;

    int columnWidth_ = kPreferredColumnWidth;
};

}  // namespace quorvia
