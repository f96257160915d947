/*
 * Draws a row of the sync-selection browser and toggles its node when the checkbox is pressed. A
 * row is laid out from the left as checkbox strip, icon strip and shortened name, over the
 * highlight if selected. Painting and mouse handling share checkboxRect, so the box is drawn
 * inside the area that reacts. Both read the node through BrowserModel.
 */
#include "UI/Preferences/BrowserNodeCell.h"

#include "CoreLib/SyncSelection/BrowserNode.h"
#include "UI/Preferences/BrowserModel.h"

#include <QApplication>

#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

#include <algorithm>

namespace quorvia {

// The strip takes the full row height, so a press above or below the 13-pixel box counts as well.
QRect BrowserNodeCell::checkboxRect(const QRect& frame)
{
    return {frame.left(), frame.top(), QVBIconWH, frame.height()};
}

// A leaf has its box at once; a container gets one only when its parent's children are completely
// fetched. A container without a parent has none.
bool BrowserNodeCell::drawsCheckbox(const BrowserNode& node)
{
    if (node.isLeaf())
        return true;
    auto above = node.parent();
    return above && above->fetchHappened() && !above->fetchingChildren();
}

// The loop needs a parent and a grandparent above each candidate, which leaves out the root and
// the tenants. In root > tenant > A > B, asking about B checks A and stops at the tenant.
bool BrowserNodeCell::includedByAncestor(const BrowserNode& node)
{
    // Containers only: a tenant's state follows what is chosen inside it.
    for (auto above = node.parent(); above && above->parent() && above->parent()->parent(); above = above->parent())
        if (above->state() == 1)
            return true;
    return false;
}

void BrowserNodeCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    auto* model = qobject_cast<const BrowserModel*>(index.model());
    BrowserNode* node = model ? model->node(index) : nullptr;
    // Any other model, a proxy included, fails the cast and gets Qt's standard drawing.
    if (!node) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    const QRect strip = checkboxRect(option.rect);
    if (option.state & QStyle::State_Selected)
        painter->fillRect(option.rect, option.palette.brush(QPalette::Highlight));

    if (drawsCheckbox(*node)) {
        QStyleOptionButton box;
        box.rect = QRect(0, 0, 13, 13);
        box.rect.moveCenter(strip.center());
        box.state = QStyle::State_Active;
        // A row with its own check is drawn in full even below a checked container; only rows
        // without one count as included.
        const bool included = node->state() != 1 && includedByAncestor(*node);
        if (node->enabled() && !included)
            box.state |= QStyle::State_Enabled;
        // Inclusion wins over the row's own state, so a partly checked row (-1) below a checked
        // container shows a full check.
        if (included)
            box.state |= QStyle::State_On;
        else
            box.state |= node->state() == 1 ? QStyle::State_On : node->state() == -1 ? QStyle::State_NoChange : QStyle::State_Off;
        box.palette = option.palette;
        // Included through the container above: the check shows faded, as not the row's own.
        painter->save();
        if (included)
            painter->setOpacity(0.4);
        style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &box, painter, option.widget);
        painter->restore();
    }

    // The icon 3 points into its strip, centred; then the name.
    QRect rest = option.rect.adjusted(QVBIconWH, 0, 0, 0);
    const QVariant decoration = index.data(Qt::DecorationRole);
    if (decoration.canConvert<QPixmap>()) {
        const QPixmap icon = decoration.value<QPixmap>();
        const QRect iconStrip(rest.left(), rest.top(), QVBIconWH + QVBIconInsetH + QVBIconTextSpace, rest.height());
        // Adding 1 rounds the halved space up: 5 spare pixels put the icon 3 down, and 6 do so
        // too.
        const int top = iconStrip.top() + (iconStrip.height() - QVBIconWH + 1) / 2;
        painter->drawPixmap(QRect(iconStrip.left() + 3, top, QVBIconWH, QVBIconWH), icon);
        // QRect::right() is the last pixel inside the strip, so the name starts one further.
        rest.setLeft(iconStrip.right() + 1);
    }
    QPalette::ColorRole role = option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text;
    QPalette palette = option.palette;
    if (!node->enabled())
        palette.setCurrentColorGroup(QPalette::Disabled);
    // The 4 pixels are the margins of 2 on each side taken off when drawing. Shortening in the
    // middle keeps the start and the end of the name readable.
    const QString name = option.fontMetrics.elidedText(QString::fromStdString(node->name()), Qt::ElideMiddle, rest.width() - 4);
    painter->save();
    painter->setPen(palette.color(role));
    painter->drawText(rest.adjusted(2, 0, -2, 0), Qt::AlignVCenter | Qt::AlignLeft, name);
    painter->restore();
    // The arrow to the next column is drawn by the browser.
}

QSize BrowserNodeCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The width adds up the checkbox strip, the text, the icon strip and 8 spare pixels, which
    // cover the text margins.
    const int text = option.fontMetrics.horizontalAdvance(index.data(Qt::DisplayRole).toString());
    // Taller rows for a larger font, so that names are never cut at the top or bottom.
    return {QVBIconWH + text + QVBIconWH + QVBIconInsetH + QVBIconTextSpace + 8,
            std::max(kRowHeight, option.fontMetrics.height() + 6)};
}

bool BrowserNodeCell::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                  const QModelIndex& index)
{
    // Only a press toggles. Releases and double clicks go to the base class, which changes nothing
    // as the model doesn't set ItemIsUserCheckable.
    if (event->type() != QEvent::MouseButtonPress)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    auto* browser = qobject_cast<BrowserModel*>(model);
    BrowserNode* node = browser ? browser->node(index) : nullptr;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (!node || !node->enabled() || mouse->button() != Qt::LeftButton ||
        !checkboxRect(option.rect).contains(mouse->position().toPoint()))
        return false;
    // A partly checked node (-1) becomes checked, not unchecked; only 1 turns into 0. The parents
    // are updated after the new state is set.
    node->setState(node->state() == 1 ? 0 : 1);
    node->updateParents();
    // This announces the pressed row alone; rows of other levels need a refresh of the model.
    emit browser->dataChanged(index, index);
    emit stateChanged(index);
    // The row is selected as any click does.
    return false;
}

}  // namespace quorvia
