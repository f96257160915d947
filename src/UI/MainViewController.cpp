/*
 * Shows the uploads or downloads ledger as a list and keeps it in step with the transfers. The
 * table pulls its rows through a data source that reads `ledgers_` for the current `direction_`,
 * so a change of either shows once the table is reloaded. Notices arrive through observers that
 * viewWillAppear adds and viewWillDisappear removes. A ledger update refreshes the labels at once
 * but gathers its row reloads into short windows, while a progress notice goes straight to the
 * visible cell. A click on a transfer or on a header button closes the popover before it acts.
 */
#include "UI/MainViewController.h"

#include "CoreLib/Base/ConflictNotifications.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "UI/FileManagerBus.h"
#include "UI/ImageTint.h"
#include "UI/Images.h"
#include "UI/LabelImageCenteredView.h"
#include "UI/QVSeparatorView.h"
#include "UI/ThemeColors.h"
#include "UI/TransferTableCell.h"
#include "UI/TransferTableView.h"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <utility>

namespace quorvia {

namespace {

constexpr int kHeaderHeight = 52;
constexpr int kPlaceholderHeight = 354;
constexpr int kSegmentWidth = 120;
// Long enough that a stream of finished transfers lays the list out a few times a second
// instead of once each, short enough that the list still looks live.
constexpr double kReloadWindowSeconds = 0.1;

// Takes no keyboard focus, so a click leaves the focus where it was.
QToolButton* headerButton(QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setIconSize(QSize(20, 20));
    button->setFixedSize(28, 28);
    button->setStyleSheet("QToolButton { border: none; background: transparent; }");
    return button;
}

// Made hidden and without a parent: the constructor gives it one, and viewForRow hands it to the
// table while the chosen ledger is empty.
LabelImageCenteredView* placeholder(const char* key)
{
    auto* view = new LabelImageCenteredView;
    view->label()->setText(QString::fromStdString(L(key, "Main")));
    view->imageView()->setPixmap(QPixmap::fromImage(imageTintedWithColor(namedImage("checkmark"), QColor(Qt::gray))));
    view->hide();
    return view;
}

}  // namespace

// `ledgers_` is initialised from `environment_`, so `environment_` must stay declared before it in
// the class. The reloadData() at the end relies on the segments, the table and its data source, so
// it has to come after all of them.
MainViewController::MainViewController(PopoverEnvironment environment, QWidget* parent)
    : ContentViewController(parent), environment_(std::move(environment)), ledgers_(environment_.transferLedgers())
{
    auto* header = new QWidget(this);
    header->setFixedHeight(kHeaderHeight);
    folderButton_ = headerButton(header);
    webButton_ = headerButton(header);
    settingsButton_ = headerButton(header);
    connect(folderButton_, &QToolButton::clicked, this, [this] { didTapFolderButton(); });
    connect(webButton_, &QToolButton::clicked, this, [this] { didTapWebButton(); });
    connect(settingsButton_, &QToolButton::clicked, this, [this] { didTapPreferencesButton(); });

    uploadsSegment_ = new QPushButton(header);
    downloadsSegment_ = new QPushButton(header);
    // The group makes the segments exclusive: a click on the checked one leaves it checked.
    // Uploads starts checked to match the initial value of `direction_`.
    auto* segments = new QButtonGroup(this);
    for (QPushButton* segment : {uploadsSegment_, downloadsSegment_}) {
        segment->setCheckable(true);
        segment->setFixedWidth(kSegmentWidth);
        segment->setFocusPolicy(Qt::NoFocus);
        QFont small = segment->font();
        small.setPixelSize(11);
        segment->setFont(small);
        segments->addButton(segment);
    }
    segments->setExclusive(true);
    uploadsSegment_->setChecked(true);
    // setChecked does not emit clicked, so selectDirection can check the segment without being
    // called again by it.
    connect(uploadsSegment_, &QPushButton::clicked, this, [this] { selectDirection(TransferDirection::Uploads); });
    connect(downloadsSegment_, &QPushButton::clicked, this, [this] { selectDirection(TransferDirection::Downloads); });

    auto* headerRow = new QHBoxLayout;
    headerRow->setContentsMargins(16, 0, 16, 0);
    headerRow->setSpacing(8);
    headerRow->addWidget(folderButton_);
    headerRow->addWidget(webButton_);
    headerRow->addStretch(1);
    auto* segmentRow = new QHBoxLayout;
    segmentRow->setSpacing(0);
    segmentRow->addWidget(uploadsSegment_);
    segmentRow->addWidget(downloadsSegment_);
    headerRow->addLayout(segmentRow);
    headerRow->addStretch(1);
    // As wide as the two buttons on the left, so that the switch stays centred.
    headerRow->addSpacing(28 + 8 - 28);
    headerRow->addWidget(settingsButton_);
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(0, 0, 0, 0);
    headerColumn->setSpacing(0);
    headerColumn->addLayout(headerRow, 1);
    auto* separator = new QVSeparatorView(header);
    separator->setFixedHeight(1);
    headerColumn->addWidget(separator);

    tableView_ = new TransferTableView(this);
    noUploadsView_ = placeholder("no.pending.uploads");
    noDownloadsView_ = placeholder("no.pending.downloads");
    noUploadsView_->setParent(this);
    noDownloadsView_->setParent(this);
    // These functions look at `direction_` and the ledger each time they are called, so a switch
    // of direction needs a reload but no new data source.
    TransferTableView::DataSource source;
    source.numberOfRows = [this] { return numberOfRows(); };
    source.heightOfRow = [this] {
        // An empty ledger still has one row, the placeholder, which has a height of its own.
        return ledgers_->rowCount(direction_) > 0 ? TransferTableCell::rowHeight() : kPlaceholderHeight;
    };
    source.viewForRow = [this](int row) { return viewForRow(row); };
    source.clicked = [this](int row) { tableViewClicked(row); };
    tableView_->setDataSource(std::move(source));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(header);
    column->addWidget(tableView_, 1);

    tintHeaderIcons();
    reloadData();
}

// The observers' functions capture `this`, so they must go even when the controller is destroyed
// while still shown.
MainViewController::~MainViewController()
{
    environment_.services().notificationCenter().removeObserver(this);
}

QPushButton* MainViewController::segment(TransferDirection direction) const
{
    return direction == TransferDirection::Uploads ? uploadsSegment_ : downloadsSegment_;
}

// The colours are painted into the pixmaps, so a palette change has to make the icons again.
// Without a theme they are dark grey and black.
void MainViewController::tintHeaderIcons()
{
    auto theme = environment_.services().theme();
    const QColor tint = theme ? qColor(theme->colorButtonIconTint()) : QColor(Qt::darkGray);
    const QColor pressed = theme ? qColor(theme->colorButtonIconTintPressed()) : QColor(Qt::black);
    const std::pair<QToolButton*, const char*> buttons[] = {
        {folderButton_, "mnu_folder"}, {webButton_, "mnu_cloud"}, {settingsButton_, "mnu_settings"}};
    for (const auto& [button, name] : buttons) {
        const QImage image = namedImage(name);
        QIcon icon;
        icon.addPixmap(QPixmap::fromImage(imageTintedWithColor(image, tint)), QIcon::Normal, QIcon::Off);
        icon.addPixmap(QPixmap::fromImage(imageTintedWithColor(image, pressed)), QIcon::Active, QIcon::On);
        button->setIcon(icon);
    }
}

void MainViewController::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange)
        tintHeaderIcons();
    ContentViewController::changeEvent(event);
}

// `direction_` is set before the reload because the row count, the height and the views are all
// read for it. The segment is checked here too, so that a call that did not come from a click also
// moves the switch.
void MainViewController::selectDirection(TransferDirection direction)
{
    direction_ = direction;
    segment(direction)->setChecked(true);
    reloadData();
}

// Reloads first, since no notice was followed while the view was hidden, and then starts to
// observe.
void MainViewController::viewWillAppear()
{
    reloadData();
    auto& center = environment_.services().notificationCenter();
    for (const char* name :
         {kFtmDocumentDownloadOperationAddedNotification, kFtmLedgerUpdatedNotification, kVFSUnsentUploadsChangedNotification}) {
        // Removed before it is added: PopoverManager::openPopover can announce an appearance while
        // the popover is already up, and a second observer would double the work of each notice.
        center.removeObserver(this, name);
        center.addObserver(this, name, [this](const Notification& notification) { didUpdateFtmLedger(notification); });
    }
    center.removeObserver(this, kFtmLedgerProgressUpdatedNotification);
    center.addObserver(this, kFtmLedgerProgressUpdatedNotification,
                       [this](const Notification& notification) { didProgressUpdateFtmLedger(notification); });
    // A conflict may be recorded after its upload's row last changed: the row's words follow it.
    center.removeObserver(this, kDocumentConflictedNotification);
    center.addObserver(this, kDocumentConflictedNotification, [this](const Notification&) { reloadData(); });
}

// A window opened by reloadRows may still have its timer pending. With the held flag cleared, that
// timer only closes the window.
void MainViewController::viewWillDisappear()
{
    environment_.services().notificationCenter().removeObserver(this);
    // Nothing is laid out or painted while hidden: the next appearance reloads everything.
    ledgerRowsHeld_ = false;
}

// The full refresh. Clearing `labelled_` has both labels written again even when their counts are
// unchanged, and the rows are laid out at once, whether or not a reload window is open.
void MainViewController::reloadData()
{
    labelled_ = false;
    reloadSegmentControl();
    tableView_->setShowsVerticalScroller(ledgers_->rowCount(direction_) > 0);
    tableView_->reloadData();
}

// Lays the rows out now and opens a window during which didUpdateFtmLedger only marks further
// changes as held. With changes at 0, 20 and 60 ms, the first reloads at once and the other two
// share one reload at about 100 ms. That reload opens another window, which closes at about 200 ms
// with nothing held.
void MainViewController::reloadRows()
{
    tableView_->setShowsVerticalScroller(ledgers_->rowCount(direction_) > 0);
    tableView_->reloadData();
    reloadWindowOpen_ = true;
    // The controller can be destroyed before the timer runs, so the function holds a guarded
    // pointer and not `this`.
    mainQueue().after(kReloadWindowSeconds, [self = QPointer<MainViewController>(this)] {
        if (!self)
            return;
        self->reloadWindowOpen_ = false;
        // The flag is cleared before the reload, so a change that comes in the next window is held
        // afresh.
        if (std::exchange(self->ledgerRowsHeld_, false))
            self->reloadRows();
    });
}

// A label is the localised word alone, or the word with the number of transfers while some are in
// flight: a count of 3 adds " (3)". When a further notice finds 3 again the text is left alone,
// and when nothing is in flight any more the number goes.
void MainViewController::reloadSegmentControl()
{
    const std::pair<TransferDirection, const char*> segments[] = {{TransferDirection::Uploads, "uploads"},
                                                                  {TransferDirection::Downloads, "downloads"}};
    // Every progress notice and every step of a transfer asks; the words are made again only
    // when the count they show changed.
    for (const auto& [direction, key] : segments) {
        const std::optional<std::size_t> count =
            ledgers_->hasTransfersInFlight(direction) ? std::optional(ledgers_->transfersCount(direction)) : std::nullopt;
        auto& shown = labelCounts_[direction == TransferDirection::Uploads ? 0 : 1];
        // The stored counts start out empty, which is also what an idle direction gives. Without
        // `labelled_` such a segment would never get its first text.
        if (labelled_ && shown == count)
            continue;
        shown = count;
        std::string label = L(key, "Main");
        if (count)
            label = fmt::format("{} ({})", label, *count);
        segment(direction)->setText(QString::fromStdString(label));
    }
    labelled_ = true;
}

// At least 1, so that an empty ledger still has a row to carry its placeholder. Code that needs
// the true number of transfers must ask the ledger.
int MainViewController::numberOfRows()
{
    return std::max<int>(1, int(ledgers_->rowCount(direction_)));
}

// Gives the table either the placeholder, when the ledger is empty, or a reused cell filled with
// the transfer at that row. The result is null when the ledger has no transfer there.
QWidget* MainViewController::viewForRow(int row)
{
    if (ledgers_->rowCount(direction_) == 0) {
        // Both are hidden first, so that a switch between two empty ledgers does not leave the
        // other direction's placeholder showing.
        noUploadsView_->hide();
        noDownloadsView_->hide();
        return direction_ == TransferDirection::Uploads ? noUploadsView_ : noDownloadsView_;
    }
    auto transfer = ledgers_->row(direction_, std::size_t(row));
    if (!transfer)
        return nullptr;
    TransferTableCell* cell = tableView_->dequeueReusableCell();
    cell->resize(tableView_->viewport()->width(), TransferTableCell::rowHeight());
    cell->fill(*transfer);
    return cell;
}

std::vector<TransferTableCell*> MainViewController::visibleCells() const
{
    return tableView_->visibleCells();
}

// A change in the ledger that is not on show leaves the rows alone. The labels are refreshed in
// either case, even while the rows are held back, because both directions' counts are always
// visible.
void MainViewController::didUpdateFtmLedger(const Notification& notification)
{
    // The download-added notice names no ledger: it only relabels.
    std::optional<TransferDirection> direction;
    if (auto found = notification.userInfo.find("ledger"); found != notification.userInfo.end())
        if (const auto* ledger = std::get_if<std::string>(&found->second))
            direction = TransferLedgers::directionNamed(*ledger);
    // Each finished transfer posts an update, often one a turn: the rows are laid out at most
    // once a window, the first change at once and those after it when the window ends.
    if (direction && *direction == direction_) {
        if (reloadWindowOpen_)
            ledgerRowsHeld_ = true;
        else
            reloadRows();
    }
    reloadSegmentControl();
}

// Updates one cell in place, without a table reload. A notice without a transfer identifier
// refreshes only the labels.
void MainViewController::didProgressUpdateFtmLedger(const Notification& notification)
{
    // A transfer enters the manager's table of transfers in flight after the ledger announced
    // it: its progress keeps the counts in the labels true.
    reloadSegmentControl();
    auto found = notification.userInfo.find("transfer");
    if (found == notification.userInfo.end())
        return;
    const auto* entityMID = std::get_if<ObjectID>(&found->second);
    if (!entityMID)
        return;
    // Only cells on screen are touched, and the search ends at the first match.
    for (TransferTableCell* cell : visibleCells()) {
        if (cell->entityMID() != *entityMID)
            continue;
        // The transfer may have left the shown ledger since its cell was filled. The cell's
        // progress then goes to zero.
        auto transfer = ledgers_->rowFor(direction_, *entityMID);
        if (transfer)
            cell->showProgress(*transfer);
        else
            cell->showProgress(0.0);
        return;
    }
}

// The popover may still be showing afterwards: the manager can be absent, and without a status
// area it leaves its window open.
void MainViewController::closePopover()
{
    if (auto popover = environment_.services().popoverManager())
        popover->closePopover();
}

// With three rows, a click at row 1 closes the popover and reveals that file, while -1 only closes
// it. With an empty ledger the click fell on the placeholder, and the popover stays as it is.
void MainViewController::tableViewClicked(int row)
{
    const std::size_t count = ledgers_->rowCount(direction_);
    if (count == 0)
        return;
    closePopover();
    if (row < 0 || std::size_t(row) >= count)
        return;
    // The row may have no path, and then nothing is revealed.
    auto path = ledgers_->fullPath(direction_, std::size_t(row));
    if (!path)
        return;
    // A `revealFile` set in the environment replaces the call to the desktop's file manager.
    if (environment_.revealFile) {
        environment_.revealFile(*path);
        return;
    }
    FileManagerBus().showItem(*path, FileManagerBus::desktopOpener());
}

// Opens the mount folder itself, whichever direction or row is chosen.
void MainViewController::didTapFolderButton()
{
    closePopover();
    auto& registry = environment_.services();
    if (auto finder = registry.finder())
        finder->openFolder(registry.context()->mountPath());
}

// The address comes from the theme and the workspace opens it, so nothing opens when either is
// absent.
void MainViewController::didTapWebButton()
{
    closePopover();
    auto& registry = environment_.services();
    auto theme = registry.theme();
    auto workspace = registry.workspace();
    if (theme && workspace)
        workspace->openFile(theme->productURL());
}

void MainViewController::didTapPreferencesButton()
{
    closePopover();
    if (environment_.openPreferences)
        environment_.openPreferences();
}

// Clears only the direction on show. Nothing is reloaded here.
void MainViewController::clearCompletedTransfers()
{
    ledgers_->clearCompletedTransfers(direction_);
}

}  // namespace quorvia
