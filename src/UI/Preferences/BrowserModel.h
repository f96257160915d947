#pragma once

#include <QAbstractItemModel>

#include <memory>
#include <unordered_map>

namespace quorvia {

class BrowserNode;
class BrowserNodeRoot;

// The sync-selection tree as a Qt model: a node with children that are not built yet has no
// rows until its fetch ends; `fetchMore` starts it. The rows a view was told about are kept, so
// that `refresh` can announce a level once it is built. Check states: 1 / 0 / -1 are
// Qt::Checked / Qt::Unchecked / Qt::PartiallyChecked.
class BrowserModel : public QAbstractItemModel {
    Q_OBJECT
public:
    explicit BrowserModel(QObject* parent = nullptr);
    ~BrowserModel() override;

    void setRoot(std::shared_ptr<BrowserNodeRoot> root);
    const std::shared_ptr<BrowserNodeRoot>& root() const { return root_; }
    BrowserNode* node(const QModelIndex& index) const;
    QModelIndex indexOf(const BrowserNode* node) const;
    // Announces the levels built since the view last asked, then repaints every shown row,
    // the deepest level first.
    void refresh();
    // Repaints the rows of one level.
    void refreshLevel(const BrowserNode* parent);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    static Qt::CheckState checkState(std::int64_t state);

signals:
    // A level started fetching its children.
    void fetchStarted();

private:
    BrowserNode* parentNode(const QModelIndex& parent) const;

    std::shared_ptr<BrowserNodeRoot> root_;
    // Rows announced per node: a level is announced once, when first asked or when built.
    mutable std::unordered_map<const BrowserNode*, int> shownRows_;
};

}  // namespace quorvia
