#pragma once

#include "UI/ContentViewController.h"
#include "UI/PopoverEnvironment.h"
#include "UI/TransferLedgers.h"

#include <memory>
#include <optional>
#include <vector>

class QPushButton;
class QToolButton;

namespace quorvia {

class LabelImageCenteredView;
class TransferTableCell;
class TransferTableView;
struct Notification;

// The popover's content while the drive is mounted: a header with the folder, web and settings
// buttons and the uploads/downloads switch, above the chosen transfer ledger. It follows the
// ledgers only while it is shown.
class MainViewController : public ContentViewController {
    Q_OBJECT
public:
    explicit MainViewController(PopoverEnvironment environment, QWidget* parent = nullptr);
    ~MainViewController() override;

    void viewWillAppear() override;
    void viewWillDisappear() override;

    TransferDirection selectedDirection() const { return direction_; }
    void selectDirection(TransferDirection direction);
    void reloadData();
    void reloadSegmentControl();
    void clearCompletedTransfers();
    std::vector<TransferTableCell*> visibleCells() const;

    void didUpdateFtmLedger(const Notification& notification);
    void didProgressUpdateFtmLedger(const Notification& notification);
    // A click at a row of the table; -1 below the rows.
    void tableViewClicked(int row);
    void didTapFolderButton();
    void didTapWebButton();
    void didTapPreferencesButton();

    QPushButton* segment(TransferDirection direction) const;
    QToolButton* folderButton() const { return folderButton_; }
    QToolButton* webButton() const { return webButton_; }
    QToolButton* settingsButton() const { return settingsButton_; }
    TransferTableView* tableView() const { return tableView_; }
    LabelImageCenteredView* noUploadsView() const { return noUploadsView_; }
    LabelImageCenteredView* noDownloadsView() const { return noDownloadsView_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    int numberOfRows();
    QWidget* viewForRow(int row);
    void tintHeaderIcons();
    void closePopover();

    PopoverEnvironment environment_;
    std::shared_ptr<TransferLedgers> ledgers_;
    TransferDirection direction_ = TransferDirection::Uploads;
    QToolButton* folderButton_;
    QToolButton* webButton_;
    QToolButton* settingsButton_;
    QPushButton* uploadsSegment_;
    QPushButton* downloadsSegment_;
    TransferTableView* tableView_;
    LabelImageCenteredView* noUploadsView_;
    LabelImageCenteredView* noDownloadsView_;
    void reloadRows();

    // The first ledger change after a quiet spell reloads the rows at once; those within the
    // window after it are reloaded together when it ends (see reloadRows).
    bool reloadWindowOpen_ = false;
    bool ledgerRowsHeld_ = false;
    // What each segment's label shows now (the count of transfers in flight, none without
    // any); unknown until labelled. Most notices leave it as it is.
    std::optional<std::size_t> labelCounts_[2];
    bool labelled_ = false;
};

}  // namespace quorvia
