#pragma once

#include <QStyledItemDelegate>

namespace quorvia {

class BrowserNode;

// One row of the browser: a 16-point check strip, a 16-point icon and the name, 20 points high.
// A click in the strip applies the check rule (mixed and unchecked become checked, checked
// becomes unchecked, or mixed while something below stays checked) and then selects the row as
// any click does. The box is drawn only when its level is built and idle, or for a leaf.
class BrowserNodeCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int QVBIconWH = 16;
    static constexpr int QVBIconInsetV = 2;
    static constexpr int QVBIconInsetH = 4;
    static constexpr int QVBIconTextSpace = 2;
    static constexpr int kRowHeight = 20;

    using QStyledItemDelegate::QStyledItemDelegate;

    // The check strip of a row drawn in `frame`.
    static QRect checkboxRect(const QRect& frame);
    static bool drawsCheckbox(const BrowserNode& node);
    // A checked collection or folder above keeps the node offline with it: an unchosen node's
    // box then shows checked and dimmed (a click still records the node's own choice).
    static bool includedByAncestor(const BrowserNode& node);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

signals:
    // The user changed a node's check state.
    void stateChanged(const QModelIndex& index);
};

}  // namespace quorvia
