/*
 * Presents the node tree to Qt views, with raw node pointers in the indexes and the root behind
 * the invalid index. Row counts come from shownRows_ instead of the tree, because a level can be
 * built between two calls while a view must hear of new rows through beginInsertRows. A view asks
 * for rowCount, starts an unbuilt level with fetchMore and gets its rows once refresh has
 * announced them. The model doesn't call refresh itself when a fetch ends, so its user has to.
 */
#include "UI/Preferences/BrowserModel.h"

#include "CoreLib/SyncSelection/BrowserNodeRoot.h"
#include "UI/Images.h"

#include <QIcon>
#include <QPixmap>

#include <algorithm>
#include <functional>

namespace quorvia {

BrowserModel::BrowserModel(QObject* parent) : QAbstractItemModel(parent) {}

BrowserModel::~BrowserModel() = default;

void BrowserModel::setRoot(std::shared_ptr<BrowserNodeRoot> root)
{
    beginResetModel();
    root_ = std::move(root);
    // The keys are pointers into the old tree, so they go within the same reset that makes the
    // views drop their indexes.
    shownRows_.clear();
    endResetModel();
}

BrowserNode* BrowserModel::node(const QModelIndex& index) const
{
    return index.isValid() ? static_cast<BrowserNode*>(index.internalPointer()) : nullptr;
}

BrowserNode* BrowserModel::parentNode(const QModelIndex& parent) const
{
    return parent.isValid() ? node(parent) : root_.get();
}

// Searches the parent's children for the row. The root gives an invalid index, which is how Qt
// names the top level; a node without a parent gives one too.
QModelIndex BrowserModel::indexOf(const BrowserNode* shown) const
{
    if (!shown || shown == root_.get())
        return {};
    auto above = shown->parent();
    if (!above)
        return {};
    const auto siblings = above->children();
    for (int row = 0; row < static_cast<int>(siblings.size()); ++row)
        if (siblings[static_cast<std::size_t>(row)].get() == shown)
            return createIndex(row, 0, const_cast<BrowserNode*>(shown));
    return {};
}

int BrowserModel::rowCount(const QModelIndex& parent) const
{
    BrowserNode* above = parentNode(parent);
    if (!above)
        return 0;
    // A count once given holds until refresh changes it. A level asked during its fetch reports 0,
    // and goes on doing so after 12 children are built, until refresh inserts rows 0 to 11.
    auto known = shownRows_.find(above);
    if (known != shownRows_.end())
        return known->second;
    const bool built = above->fetchHappened() && !above->fetchingChildren();
    const int rows = built ? static_cast<int>(above->children().size()) : 0;
    shownRows_[above] = rows;
    return rows;
}

int BrowserModel::columnCount(const QModelIndex&) const
{
    return 1;
}

QModelIndex BrowserModel::index(int row, int column, const QModelIndex& parent) const
{
    BrowserNode* above = parentNode(parent);
    if (!above || column != 0 || row < 0 || row >= rowCount(parent))
        return {};
    const auto children = above->children();
    // The announced count can differ from the children present now, so the row is checked against
    // both.
    if (row >= static_cast<int>(children.size()))
        return {};
    return createIndex(row, 0, children[static_cast<std::size_t>(row)].get());
}

QModelIndex BrowserModel::parent(const QModelIndex& child) const
{
    BrowserNode* shown = node(child);
    if (!shown)
        return {};
    auto above = shown->parent();
    return above ? indexOf(above.get()) : QModelIndex();
}

bool BrowserModel::hasChildren(const QModelIndex& parent) const
{
    BrowserNode* above = parentNode(parent);
    // An unbuilt container claims children although rowCount is 0; otherwise a view would offer no
    // way to open it and start the fetch.
    return above && (above == root_.get() || !above->isLeaf());
}

bool BrowserModel::canFetchMore(const QModelIndex& parent) const
{
    BrowserNode* above = parentNode(parent);
    // False while a fetch runs, so repeated calls by the view don't start a second one.
    return above && !above->isLeaf() && !above->fetchHappened() && !above->fetchingChildren();
}

void BrowserModel::fetchMore(const QModelIndex& parent)
{
    if (!canFetchMore(parent))
        return;
    // Sent before the fetch, so that listeners hear of it first even if the children arrive at
    // once.
    emit fetchStarted();
    parentNode(parent)->fetchChildren();
}

QVariant BrowserModel::data(const QModelIndex& index, int role) const
{
    BrowserNode* shown = node(index);
    if (!shown)
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return QString::fromStdString(shown->name());
    case Qt::DecorationRole: {
        const std::string icon = shown->icon();
        if (icon.empty())
            return {};
        QImage image = namedImage(QString::fromStdString(icon));
        // The painted glyphs stand in for the row images: a cloud for a tenant, a folder else.
        if (image.isNull())
            image = namedImage(icon == "browser-tenant" ? QStringLiteral("mnu_cloud") : QStringLiteral("mnu_folder"));
        return QPixmap::fromImage(image.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    case Qt::CheckStateRole:
        return checkState(shown->state());
    default:
        return {};
    }
}

Qt::ItemFlags BrowserModel::flags(const QModelIndex& index) const
{
    BrowserNode* shown = node(index);
    if (!shown)
        return Qt::NoItemFlags;
    // ItemIsUserCheckable is left out: BrowserNodeCell toggles the state itself, and Qt's own
    // toggling stays off.
    Qt::ItemFlags flags = Qt::ItemIsSelectable;
    if (shown->enabled())
        flags |= Qt::ItemIsEnabled;
    if (shown->isLeaf())
        flags |= Qt::ItemNeverHasChildren;
    return flags;
}

Qt::CheckState BrowserModel::checkState(std::int64_t state)
{
    if (state == 1)
        return Qt::Checked;
    if (state == -1)
        return Qt::PartiallyChecked;
    return Qt::Unchecked;
}

void BrowserModel::refreshLevel(const BrowserNode* above)
{
    auto known = shownRows_.find(above);
    // An empty level has no last row: known->second - 1 would be -1.
    if (known == shownRows_.end() || known->second == 0)
        return;
    const QModelIndex parentIndex = indexOf(above);
    emit dataChanged(index(0, 0, parentIndex), index(known->second - 1, 0, parentIndex));
}

void BrowserModel::refresh()
{
    if (!root_)
        return;
    // Levels built since they were last asked for gain their rows.
    std::vector<std::pair<int, const BrowserNode*>> levels;
    // Descends only into levels that a view has asked about; the others are counted when rowCount
    // first meets them.
    std::function<void(const BrowserNode*, int)> walk = [&](const BrowserNode* above, int depth) {
        auto known = shownRows_.find(above);
        if (known == shownRows_.end())
            return;
        const bool built = above->fetchHappened() && !above->fetchingChildren();
        const int rows = built ? static_cast<int>(const_cast<BrowserNode*>(above)->children().size()) : 0;
        // A level going from 0 to 3 children inserts rows 0 to 2. The count changes between begin
        // and end, so that the view finds the new number when it asks again.
        if (rows > known->second) {
            const QModelIndex parentIndex = indexOf(above);
            beginInsertRows(parentIndex, known->second, rows - 1);
            known->second = rows;
            // Don't use known after this: a view may answer with rowCount, which adds to
            // shownRows_ and can invalidate the iterator.
            endInsertRows();
        }
        levels.emplace_back(depth, above);
        for (const auto& child : const_cast<BrowserNode*>(above)->children())
            walk(child.get(), depth + 1);
    };
    walk(root_.get(), 0);
    // Depths 0, 1, 2, 1 become 2, 1, 1, 0; levels of equal depth keep the order of the walk.
    std::stable_sort(levels.begin(), levels.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [depth, above] : levels)
        refreshLevel(above);
}

}  // namespace quorvia
