/*
 * Drives the transfer list's view controller as real widgets over scripted ledgers, and checks
 * what a person would see and what a click sets off. A test writes rows and in-flight counts
 * straight into the ledgers and then posts a ledger or progress notice; the list answers by
 * reading the ledgers back, so the data has to be changed before the notice goes out. Clicks are
 * judged by the events the popover fixture records, in their order. Work put off to a later turn
 * shows only after the fixture's loop is pumped or advanced. The tests near the end use a real
 * child process and a private D-Bus bus in place of the desktop's own.
 */
#include "CoreLib/App/Workspace.h"
#include "Platform/PropertyList.h"
#include "Platform/UserDefaults.h"
#include "UI/CircularProgressView.h"
#include "UI/FileManagerBus.h"
#include "UI/LabelImageCenteredView.h"
#include "UI/MainViewController.h"
#include "UI/TransferTableCell.h"
#include "UI/TransferTableView.h"
#include "support/PrivateBus.h"
#include "support/Wait.h"
#include "ui/PopoverFixture.h"

#include <QDBusAbstractAdaptor>
#include <QApplication>
#include <QDBusConnection>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <fstream>
#include <map>
#include <set>

namespace quorvia::test {
namespace {

// Store and entity name are fixed, so two IDs made from the same key are equal. Rows, paths,
// progress notices and cell lookups all meet through this equality.
ObjectID documentID(std::int64_t key)
{
    return {"store", "DBDocument", key};
}

// Ledgers as the test writes them; a clear announces itself as the real ledger does.
class ScriptedLedgers : public TransferLedgers {
public:
    explicit ScriptedLedgers(ServiceRegistry& registry) : registry_(registry) {}

    // Hands out the live vector, not a copy: a test may keep the reference and go on changing rows
    // while the list is up. The direction's integer value is the index, here and in inFlight, with
    // uploads at 0 and downloads at 1.
    std::vector<TransferRow>& rows(TransferDirection direction) { return rows_[int(direction)]; }
    // Local paths by entity. An entity without an entry has no local file, which is how a test
    // gets a row with nothing to reveal.
    std::map<ObjectID, std::string> paths;
    // Set by hand and not derived from the rows, so a test can change a label's count without
    // adding a row, or add rows without changing the label.
    std::size_t inFlight[2] = {0, 0};

    std::size_t rowCount(TransferDirection direction) override { return rows(direction).size(); }
    // A running total of row() calls, never reset here. The tests compare two readings of it to
    // tell whether the list has reloaded; rowFor() is not counted.
    std::size_t rowsAskedFor = 0;
    std::optional<TransferRow> row(TransferDirection direction, std::size_t index) override
    {
        // Counted before the range check, so a request past the end shows in the total too.
        ++rowsAskedFor;
        if (index >= rows(direction).size())
            return std::nullopt;
        return rows(direction)[index];
    }
    std::optional<TransferRow> rowFor(TransferDirection direction, const ObjectID& entityMID) override
    {
        // A linear search that returns a copy of the first match. A duplicate entity further down
        // would not be found, so the tests give each row of a ledger its own key.
        for (const auto& each : rows(direction))
            if (each.entityMID == entityMID)
                return each;
        return std::nullopt;
    }
    std::optional<std::string> fullPath(TransferDirection direction, std::size_t index) override
    {
        // Unlike row(), an index past the end throws here, through at(); an empty result means
        // that the row exists but has no path.
        auto found = paths.find(rows(direction).at(index).entityMID);
        if (found == paths.end())
            return std::nullopt;
        return found->second;
    }
    bool hasTransfersInFlight(TransferDirection direction) override { return inFlight[int(direction)] > 0; }
    std::size_t transfersCount(TransferDirection direction) override { return inFlight[int(direction)]; }
    void clearCompletedTransfers(TransferDirection direction) override
    {
        // Relies on the order of the status values: completed and failed compare at or above the
        // limit and go, queued and running lie below it and stay.
        std::erase_if(rows(direction), [](const TransferRow& row) { return row.status >= FileTransferStatusCompleted; });
        // Posted after the rows are erased, because a listener that reads the ledger back inside
        // the notice has to find the shortened list.
        registry_.notificationCenter().post(kFtmLedgerUpdatedNotification,
                                            {{"ledger", std::string(direction == TransferDirection::Uploads ? "upload" : "download")}});
    }

private:
    // A reference, so the registry has to outlive the ledgers.
    ServiceRegistry& registry_;
    std::vector<TransferRow> rows_[2];
};

// Sets scripted ledgers into the popover environment and gives the tests short ways to build rows,
// post notices, find cells and click.
class TransferListTest : public PopoverFixture {
protected:
    void SetUp() override
    {
        // The base goes first: it makes the registry that the ledgers refer to.
        PopoverFixture::SetUp();
        ledgers = std::make_shared<ScriptedLedgers>(*registry);
    }

    // Builds the list and brings it on screen. The adjust callback runs after the scripted ledgers
    // are in place and before the controller is made, so it can replace anything in the
    // environment; a change made later would miss the controller's construction.
    MainViewController* makeList(std::function<void(PopoverEnvironment&)> adjust = {})
    {
        auto environment = this->environment();
        environment.ledgers = ledgers;
        if (adjust)
            adjust(environment);
        list = new MainViewController(environment);
        // The tests' fixed geometry: the click positions and the six rows expected on screen
        // depend on this size.
        list->resize(400, 406);
        list->show();
        list->viewWillAppear();
        pump(mainLoop.loop());
        return list;
    }

    // The key makes both the ID and the name, so key 1 gives "Report 1.pdf". The direction flag,
    // waiting, conflict and reason keep their defaults; a test that needs another value sets it on
    // the returned row.
    TransferRow upload(std::int64_t key, FileTransferStatus status, double progress = 0)
    {
        TransferRow row;
        row.entityMID = documentID(key);
        row.filename = "Report " + std::to_string(key) + ".pdf";
        row.tenantName = "Acme Corp";
        row.status = status;
        row.progress = progress;
        return row;
    }

    // The tests read the list straight after this call without pumping, so they also check that
    // the update is handled within the post.
    void notifyLedger(const char* ledger) { post(kFtmLedgerUpdatedNotification, {{"ledger", std::string(ledger)}}); }

    // Searches the cells on screen only. Null therefore means scrolled out or not yet laid out,
    // not missing from the ledger, and callers assert the result before they use it.
    TransferTableCell* cellFor(std::int64_t key)
    {
        for (TransferTableCell* cell : list->visibleCells())
            if (cell->entityMID() == documentID(key))
                return cell;
        return nullptr;
    }

    void click(QPoint at)
    {
        // Sent to the viewport, so the point counts from the top left of the rows area and not of
        // the whole list. With 60-point rows, y = 30 hits the first row.
        QTest::mouseClick(list->tableView()->viewport(), Qt::LeftButton, {}, at);
    }

    // Shared with the environment handed to the controller, so what a test writes here is what the
    // list reads.
    std::shared_ptr<ScriptedLedgers> ledgers;
    MainViewController* list = nullptr;
};

// A count of zero shows the bare word, and a count above zero follows it in brackets. No rows are
// added at all: the labels come from the in-flight counts.
TEST_F(TransferListTest, SegmentLabelsCountTransfersInFlight)
{
    makeList();
    EXPECT_EQ(list->segment(TransferDirection::Uploads)->text(), "Uploads");
    EXPECT_EQ(list->segment(TransferDirection::Downloads)->text(), "Downloads");
    EXPECT_EQ(list->segment(TransferDirection::Uploads)->width(), 120);
    ledgers->inFlight[0] = 3;
    notifyLedger("upload");
    EXPECT_EQ(list->segment(TransferDirection::Uploads)->text(), "Uploads (3)");
    ledgers->inFlight[1] = 1;
    // The download-added notice names no ledger: it only relabels.
    post(kFtmDocumentDownloadOperationAddedNotification);
    EXPECT_EQ(list->segment(TransferDirection::Downloads)->text(), "Downloads (1)");
}

TEST_F(TransferListTest, RowsShowTheirStateMarkAndAnEmptyLedgerItsPlaceholder)
{
    makeList();
    EXPECT_FALSE(list->noUploadsView()->isHidden());
    EXPECT_EQ(list->noUploadsView()->label()->text(), "No pending uploads");
    EXPECT_EQ(list->noUploadsView()->height(), 354);
    EXPECT_EQ(list->tableView()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_TRUE(saveScreenshot(*list, "transfer-list-empty"));

    // Replaces an empty ledger while the list is up, so the same notice has to hide the
    // placeholder and bring in the cells.
    ledgers->rows(TransferDirection::Uploads) = {upload(1, FileTransferStatusRunning, 0.4),
                                                 upload(2, FileTransferStatusCompleted),
                                                 upload(3, FileTransferStatusFailed),
                                                 upload(4, FileTransferStatusQueued)};
    notifyLedger("upload");
    ASSERT_EQ(list->visibleCells().size(), 4u);
    EXPECT_TRUE(list->noUploadsView()->isHidden());
    // A row shows either the ring or an image. A ring row therefore expects an empty image name as
    // well as a hidden icon.
    struct Expected {
        std::int64_t key;
        bool ring;
        const char* image;
    };
    // Key 4 is queued with no progress and no waiting flag, and still shows the waiting image. A
    // queued row with progress is expected to show the ring instead, as the "sending" case of the
    // row states test does.
    for (const Expected& row : {Expected{1, true, ""}, Expected{2, false, "checkmark"}, Expected{3, false, "fail-x"},
                                Expected{4, false, "waiting"}}) {
        SCOPED_TRACE(row.key);
        TransferTableCell* cell = cellFor(row.key);
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->objectName(), "TransferCell");
        EXPECT_EQ(cell->height(), 60);
        EXPECT_EQ(!cell->progressView()->isHidden(), row.ring);
        EXPECT_EQ(!cell->statusIcon()->isHidden(), !row.ring);
        EXPECT_EQ(cell->statusImageName(), row.image);
        EXPECT_TRUE(cell->tenantLabel()->text().startsWith("Acme Corp · ")) << cell->tenantLabel()->text().toStdString();
    }
    EXPECT_DOUBLE_EQ(cellFor(1)->progressView()->progress(), 0.4);
    EXPECT_TRUE(saveScreenshot(*list, "transfer-list-rows"));
}

// A row in each state a person meets, at the desktop's default font and at one and a half times
// its size: each says its state in words with its reason, shows one mark of its own, and its
// words fit the row whole (the conflict sentence and the reasons included). The pictures are
// saved for review.
class TransferRowsTest : public TransferListTest, public ::testing::WithParamInterface<double> {
protected:
    void SetUp() override
    {
        TransferListTest::SetUp();
        // The font belongs to the whole application, so the old one is kept for TearDown. The
        // scaled one is set before any list is made, so that cells are built and measured with it.
        defaultFont_ = QApplication::font();
        QFont scaled = defaultFont_;
        scaled.setPointSizeF(defaultFont_.pointSizeF() * GetParam());
        QApplication::setFont(scaled);
    }
    void TearDown() override
    {
        // The list goes first, while the registry it uses is still up and before the font changes
        // back, so no live widget is laid out again on the way out. If the test stopped before
        // making a list, the pointer is null and the delete does nothing.
        delete list;
        QApplication::setFont(defaultFont_);
        TransferListTest::TearDown();
    }
    QFont defaultFont_;
};

TEST_P(TransferRowsTest, EachStateInWordsWithItsOwnMarkAndTheWholeTextInTheRow)
{
    struct Case {
        const char* name;
        TransferRow row;
        TransferState state;
        const char* image;  // empty: the progress ring
        const char* words;  // what the state line says after the tenant
    };
    // Same as upload(), but with a file name of the case's own, since the length of the name is
    // part of what is tested.
    auto row = [&](std::int64_t key, const char* filename, FileTransferStatus status, double progress = 0) {
        TransferRow made = upload(key, status, progress);
        made.filename = filename;
        return made;
    };
    // The status alone does not decide the state: the flags and the progress count too. This row
    // is queued like the "sending" one, but has the waiting flag and no progress.
    TransferRow waiting = row(2, "Budget 2027.ods", FileTransferStatusQueued);
    waiting.waiting = true;
    waiting.reason = "the service is busy, trying again in 3 s";
    // Completed on purpose: the conflict flag has to win over the finished status, or the row
    // would read "Sent" with a checkmark.
    TransferRow conflict = row(3, "hello.txt", FileTransferStatusCompleted);
    conflict.conflict = true;
    conflict.note = "Conflict: server version 2 by someone else";
    TransferRow failed = row(4, "Slides.odp", FileTransferStatusFailed);
    failed.reason = "the service refused the file (413)";
    // A finished transfer whose file has since gone stays Done and keeps its checkmark; only the
    // words gain a second part.
    TransferRow gone = row(7, "Old notes.txt", FileTransferStatusCompleted);
    gone.gone = true;
    // Placed in the uploads ledger with the others so that one picture shows all states. The row's
    // own flag, not the ledger it sits in, has to choose "Receiving" over "Sending"; progress 0.25
    // reads as 25 %.
    TransferRow download = row(8, "Handbook.pdf", FileTransferStatusRunning, 0.25);
    download.upload = false;
    const std::vector<Case> cases = {
        {"sending", row(1, "Quarterly report.pdf", FileTransferStatusQueued, 0.4), TransferState::Sending, "", "Sending: 40 %"},
        {"waiting", waiting, TransferState::Waiting, "waiting", "Waiting: the service is busy, trying again in 3 s"},
        {"conflict", conflict, TransferState::Conflict, "conflict", "Conflict: server version 2 by someone else"},
        {"failed", failed, TransferState::Failed, "fail-x", "Failed: the service refused the file (413)"},
        {"done", row(5, "Minutes.txt", FileTransferStatusCompleted), TransferState::Done, "checkmark", "Sent"},
        {"renamed", row(6, "Minutes of the board, final version.txt", FileTransferStatusCompleted), TransferState::Done,
         "checkmark", "Sent"},
        {"deleted", gone, TransferState::Done, "checkmark", "Sent · no longer on the drive"},
        {"receiving", download, TransferState::Sending, "", "Receiving: 25 %"},
    };
    auto& rows = ledgers->rows(TransferDirection::Uploads);
    for (const auto& each : cases)
        rows.push_back(each.row);
    makeList();
    // Tall enough for all eight cases, because cellFor() finds only cells on screen. The row
    // height follows the font; at the default it is 60, which gives 8 * 60 + 60 = 540, the last 60
    // leaving room for what surrounds the rows.
    list->resize(400, 8 * TransferTableCell::rowHeight() + 60);
    list->tableView()->reloadData();
    pump(mainLoop.loop());
    const std::string suffix = GetParam() == 1.0 ? "" : "-large-text";
    EXPECT_TRUE(saveScreenshot(*list, "transfer-rows" + suffix));

    // A set, so the three Done rows add one checkmark between them. Two states sharing an image
    // would leave fewer than the four entries expected at the end.
    std::set<std::string> marks;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        TransferTableCell* cell = cellFor(each.row.entityMID.primaryKey);
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->state(), each.state);
        EXPECT_EQ(cell->statusImageName().toStdString(), each.image);
        EXPECT_EQ(cell->progressView()->isHidden(), std::string(each.image) != "");
        // Sending rows show the ring and have no image name, so they would only add an empty
        // entry.
        if (each.state != TransferState::Sending)
            marks.insert(each.image);
        // The whole text is in the row: the name on its line, the state line neither cut nor
        // taller than its label.
        const QString name = cell->filenameLabel()->text();
        // The label holds the text as shown, already shortened if need be, so it is compared with
        // the full name from the row. A shortened name has to keep the first and last eight
        // characters.
        const QString whole = QString::fromStdString(each.row.filename);
        if (name != whole) {
            // Too long for the line: cut in the middle, its start and its extension kept.
            EXPECT_TRUE(name.contains(QChar(0x2026)) && name.startsWith(whole.left(8)) && name.endsWith(whole.right(8)))
                << name.toStdString();
            EXPECT_NE(GetParam(), 1.0) << "every name is whole at the default size";
        }
        // Measured with the label's own font: a name that was not shortened enough would be
        // clipped by the widget without any ellipsis in its text.
        EXPECT_LE(cell->filenameLabel()->fontMetrics().horizontalAdvance(name), cell->filenameLabel()->width());
        const QString state = cell->tenantLabel()->text();
        // The label may break its text into lines with newlines; they are turned back into spaces
        // so that the wording is compared apart from the wrapping.
        EXPECT_EQ(QString(state).replace('\n', ' ').toStdString(), std::string("Acme Corp · ") + each.words);
        EXPECT_FALSE(state.contains(QChar(0x2026))) << "cut: " << state.toStdString();
        // The height of 10000 stands for no limit, so the label's width alone shapes the wrapped
        // text. The result is the space the words really need, which then has to fit the label in
        // both directions.
        const QRect needed = cell->tenantLabel()->fontMetrics().boundingRect(QRect(0, 0, cell->tenantLabel()->width(), 10000),
                                                                            Qt::TextWordWrap, state);
        EXPECT_LE(needed.height(), cell->tenantLabel()->height()) << state.toStdString();
        EXPECT_LE(needed.width(), cell->tenantLabel()->width()) << state.toStdString();
        EXPECT_LE(cell->tenantLabel()->geometry().bottom(), cell->height()) << "inside the row";
        EXPECT_EQ(cell->height(), TransferTableCell::rowHeight());
    }
    EXPECT_EQ(marks, (std::set<std::string>{"waiting", "conflict", "fail-x", "checkmark"})) << "one mark per state";
    if (GetParam() == 1.0) {
        EXPECT_EQ(TransferTableCell::rowHeight(), 60) << "the default font keeps the 60-point row";
    }
}

// Each scale gives its tests a readable suffix, "Default" for 1.0 and "Large" for 1.5.
INSTANTIATE_TEST_SUITE_P(FontScales, TransferRowsTest, ::testing::Values(1.0, 1.5),
                         [](const ::testing::TestParamInfo<double>& info) { return info.param == 1.0 ? "Default" : "Large"; });

// The first opening after a start fills the rows before the list has its width: they are laid
// out again at the width they get, names and states whole, not collapsed to their icons.
TEST_F(TransferListTest, RowsFilledBeforeTheListHadItsWidthTakeTheirWidth)
{
    ledgers->rows(TransferDirection::Uploads) = {upload(1, FileTransferStatusCompleted)};
    auto environment = this->environment();
    environment.ledgers = ledgers;
    list = new MainViewController(environment);
    // The reverse of makeList(): the rows are read here while the list has neither its size nor
    // its place on screen, and the pump lets that first layout finish before the resize.
    list->viewWillAppear();
    pump(mainLoop.loop());
    list->resize(400, 406);
    list->show();
    pump(mainLoop.loop());
    ASSERT_EQ(list->visibleCells().size(), 1u);
    TransferTableCell* cell = list->visibleCells().front();
    EXPECT_EQ(cell->width(), list->tableView()->viewport()->width());
    EXPECT_GE(cell->filenameLabel()->width(), 250);
    EXPECT_EQ(cell->filenameLabel()->text(), "Report 1.pdf");
    EXPECT_EQ(cell->tenantLabel()->text(), "Acme Corp · Sent");
    // QRect's right edge is the last column inside it, so width - 21 leaves a margin of 20. In a
    // cell 400 wide, the icon ends at column 379 and columns 380 to 399 stay free.
    EXPECT_EQ(cell->statusIcon()->geometry().right(), cell->width() - 21);
}

// Twenty rows are more than the list can show, so the first and the last are never on screen
// together. That lets the test send one notice for a row without a cell and one for a row with a
// cell.
TEST_F(TransferListTest, ProgressNoticesTouchOnlyRowsOnScreen)
{
    auto& rows = ledgers->rows(TransferDirection::Uploads);
    for (std::int64_t key = 1; key <= 20; ++key)
        rows.push_back(upload(key, FileTransferStatusCompleted));
    makeList();
    ASSERT_TRUE(cellFor(1));
    ASSERT_FALSE(cellFor(20)) << "the last row is off screen";
    EXPECT_LT(list->visibleCells().size(), 20u);

    // The ledger really changes, so a list that applied the notice to some wrong cell would show a
    // ring.
    rows[19].status = FileTransferStatusRunning;
    rows[19].progress = 0.5;
    post(kFtmLedgerProgressUpdatedNotification, {{"ledger", std::string("upload")}, {"transfer", documentID(20)}});
    for (TransferTableCell* cell : list->visibleCells())
        EXPECT_TRUE(cell->progressView()->isHidden()) << "an off-screen notice changes nothing";

    // The status stays completed and only the progress changes. The ring therefore has to come
    // back because of the progress notice itself, not because of a new status.
    rows[0].progress = 0.25;
    post(kFtmLedgerProgressUpdatedNotification, {{"ledger", std::string("upload")}, {"transfer", documentID(1)}});
    EXPECT_FALSE(cellFor(1)->progressView()->isHidden()) << "a result row turns back into a ring";
    EXPECT_TRUE(cellFor(1)->statusIcon()->isHidden());
    EXPECT_DOUBLE_EQ(cellFor(1)->progressView()->progress(), 0.25);

    // Scrolling to the end needs no notice: the cell for row 20 is made from the ledger as it
    // stands, and row 1 gives up its place.
    list->tableView()->verticalScrollBar()->setValue(list->tableView()->verticalScrollBar()->maximum());
    ASSERT_TRUE(cellFor(20)) << "scrolled into view";
    EXPECT_FALSE(cellFor(1));
}

TEST_F(TransferListTest, UpdatesWithinAWindowAreLaidOutOnceWhenItEnds)
{
    makeList();
    auto& rows = ledgers->rows(TransferDirection::Uploads);
    // Every row on screen shows once, in the ledger's order, and no cell is left over.
    const std::size_t fits = 6;  // the rows the list's height shows
    auto expectRowsOnScreen = [&] {
        // Fewer rows than fit give fewer cells: with 2 rows the check expects 2, with 1000 it
        // expects 6.
        const auto cells = list->visibleCells();
        ASSERT_EQ(cells.size(), std::min(fits, rows.size()));
        for (std::size_t index = 0; index < cells.size(); ++index)
            EXPECT_EQ(cells[index]->entityMID(), rows[index].entityMID) << index;
        // Counts the cell widgets themselves, not the list's own record of them. A cell dropped
        // from visibleCells() but still showing in the viewport makes this number too high.
        int shown = 0;
        for (auto* cell : list->tableView()->viewport()->findChildren<TransferTableCell*>())
            shown += cell->isVisible();
        EXPECT_EQ(shown, int(cells.size()));
    };
    // The window, and the one its held reload opens, pass.
    auto passWindows = [&] {
        // The test moves the loop's clock instead of sleeping; the quarter second has to cover
        // both windows.
        mainLoop.loop().advance(0.25);
        pump(mainLoop.loop());
    };
    // A thousand scheduled uploads each post an update, in one turn or in turns close together.
    rows = {upload(1, FileTransferStatusQueued)};
    notifyLedger("upload");
    ASSERT_EQ(list->visibleCells().size(), 1u) << "the first update shows at once";
    // Despite its name, this is the total of reads since the list was made, kept as the mark that
    // later readings are compared with.
    const std::size_t perReload = ledgers->rowsAskedFor;
    for (std::int64_t key = 2; key <= 1000; ++key) {
        // Inserted at the front, so each update moves all earlier rows down. After the loop key
        // 1000 is at index 0, and any cell left from the first layout would show the wrong entity.
        rows.insert(rows.begin(), upload(key, FileTransferStatusQueued));
        notifyLedger("upload");
    }
    EXPECT_EQ(ledgers->rowsAskedFor, perReload) << "the rest wait for the end of the window";
    EXPECT_EQ(list->segment(TransferDirection::Uploads)->text(), "Uploads") << "labels follow at once";
    pump(mainLoop.loop());
    EXPECT_EQ(ledgers->rowsAskedFor, perReload) << "not even at the end of the turn";
    passWindows();
    expectRowsOnScreen();
    // 999 notices may cost at most one further read for each cell on screen, six here: one reload
    // for the lot, and no reading of rows below the visible part.
    EXPECT_LE(ledgers->rowsAskedFor, perReload + list->visibleCells().size());

    // After a quiet window the next update shows at once again; fewer rows leave no cell behind.
    rows.resize(2);
    // After the resize the two newest rows are left, keys 1000 and 999. The first is marked
    // finished so that the cell's content has to change and not just the number of cells.
    rows[0].status = FileTransferStatusCompleted;
    notifyLedger("upload");
    expectRowsOnScreen();
    EXPECT_EQ(list->visibleCells()[0]->statusImageName(), "checkmark");

    // Hidden, the list follows nothing; shown again, it is right at once.
    list->viewWillDisappear();
    const std::size_t asked = ledgers->rowsAskedFor;
    // The windows pass after each notice, so a reload merely held back would have run by the time
    // the reads are compared.
    for (std::int64_t key = 1001; key <= 1010; ++key) {
        rows.insert(rows.begin(), upload(key, FileTransferStatusRunning, 0.5));
        notifyLedger("upload");
        passWindows();
    }
    EXPECT_EQ(ledgers->rowsAskedFor, asked) << "no row is read while hidden";
    // No pump follows: coming back has to read the ledger within this call, and the progress of
    // 0.5 is checked straight away.
    list->viewWillAppear();
    expectRowsOnScreen();
    EXPECT_DOUBLE_EQ(list->visibleCells()[0]->progressView()->progress(), 0.5);
}

TEST_F(TransferListTest, AnUpdateOfTheHiddenDirectionOnlyRelabels)
{
    ledgers->rows(TransferDirection::Uploads) = {upload(1, FileTransferStatusRunning)};
    makeList();
    ASSERT_EQ(list->visibleCells().size(), 1u);
    ledgers->rows(TransferDirection::Downloads) = {upload(7, FileTransferStatusRunning)};
    ledgers->inFlight[1] = 1;
    // An upload row the list has not been told about. Were the download notice to reload the shown
    // ledger, two cells would appear instead of one.
    ledgers->rows(TransferDirection::Uploads).push_back(upload(2, FileTransferStatusRunning));
    notifyLedger("download");
    EXPECT_EQ(list->visibleCells().size(), 1u) << "the shown ledger is not reloaded";
    EXPECT_EQ(list->segment(TransferDirection::Downloads)->text(), "Downloads (1)");
    // Switching the segment reads the other ledger, which until now had only changed the label.
    list->segment(TransferDirection::Downloads)->click();
    EXPECT_EQ(list->selectedDirection(), TransferDirection::Downloads);
    ASSERT_EQ(list->visibleCells().size(), 1u);
    EXPECT_EQ(list->visibleCells()[0]->entityMID(), documentID(7));
}

TEST_F(TransferListTest, ClearKeepsQueuedAndRunningRows)
{
    ledgers->rows(TransferDirection::Uploads) = {upload(1, FileTransferStatusCompleted), upload(2, FileTransferStatusQueued),
                                                 upload(3, FileTransferStatusFailed), upload(4, FileTransferStatusRunning)};
    makeList();
    // The ledger drops the rows and posts its notice, and the list has to follow that notice for
    // keys 1 and 3 to leave the screen.
    list->clearCompletedTransfers();
    std::vector<ObjectID> shown;
    for (TransferTableCell* cell : list->visibleCells())
        shown.push_back(cell->entityMID());
    EXPECT_EQ(shown, (std::vector<ObjectID>{documentID(2), documentID(4)}));
}

TEST_F(TransferListTest, ClicksOnThePlaceholderDoNothingAndBelowTheRowsOnlyClose)
{
    makeList();
    // With no rows the placeholder is showing, and the popover has to stay open.
    click({200, 100});
    EXPECT_TRUE(recorder->events().empty()) << "a click on the placeholder does nothing";

    ledgers->rows(TransferDirection::Uploads) = {upload(1, FileTransferStatusCompleted)};
    notifyLedger("upload");
    // The single row covers y from 0 to 59, so y = 300 is in the empty space below it.
    click({200, 300});
    EXPECT_EQ(recorder->events(), std::vector<std::string>{"popover.closePopover"});
    recorder->clear();
    click({200, 30});
    EXPECT_EQ(recorder->events(), std::vector<std::string>{"popover.closePopover"}) << "no local file, nothing to reveal";
}

TEST_F(TransferListTest, HeaderButtonsCloseThePopoverFirst)
{
    makeList();
    list->folderButton()->click();
    list->settingsButton()->click();
    const std::string mount = registry->context()->mountPath();
    // The order matters as much as the events: for each button the close is recorded before the
    // action it leads to.
    EXPECT_EQ(recorder->events(), (std::vector<std::string>{"popover.closePopover", "finder.openFolder " + mount,
                                                            "popover.closePopover", "openPreferences"}));
}

TEST_F(TransferListTest, TheWebButtonClosesThePopoverAndOpensTheProductAddressByArgv)
{
    // The desktop opener is a script that writes the arguments it was given, one a line.
    const auto opener = root / "opener";
    // The script writes to a second name and then moves the file here, so the file appears under
    // this name only when it is complete and the wait below cannot read half of it.
    const auto arguments = root / "opener-arguments";
    {
        // The inner scope closes the stream before the script is used. Its text might otherwise
        // still sit in the buffer when the opener is started.
        std::ofstream script(opener);
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << arguments.string() << ".new'\nmv '" << arguments.string()
               << ".new' '" << arguments.string() << "'\n";
    }
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    auto defaults = std::make_shared<UserDefaults>((root / "config" / "prefs.plist").string());
    // The command is a list of arguments, here the program alone; the address is added to it as a
    // further argument.
    defaults->setObject(kSettingsOpenerCommand, PlistArray{opener.string()});
    registry->setUserDefaults(defaults);
    auto factories = registry->factories();
    // This test needs the real Workspace, because it has to start the opener as a process. The
    // factory is set before the list is made.
    factories.workspace = [this] { return std::make_shared<Workspace>(*registry); };
    registry->setFactories(factories);

    makeList();
    list->webButton()->click();
    EXPECT_EQ(recorder->events(), std::vector<std::string>{"popover.closePopover"});
    // Waits in real time, since a child process does not follow the fixture's loop.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(arguments); }, kEventDeadlineSeconds, 0.01));
    // One line means exactly one argument. An address split on its way, or an extra argument,
    // would add lines.
    EXPECT_EQ(readTextFile(arguments), registry->theme()->productURL() + "\n");
}

// Owns org.freedesktop.FileManager1 on a bus of the test and records what it is asked.
class FileManagerPeer : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // The adaptor attaches itself to its parent, and the parent is the object registered on the
    // bus. It belongs to the parent, which deletes it.
    explicit FileManagerPeer(QObject* parent) : QDBusAbstractAdaptor(parent) {}
    QStringList shownItems;

public slots:
    // Adds to the list instead of replacing it, so a second request for the same click would show
    // up in the comparison. The second argument is not recorded.
    void ShowItems(const QStringList& uris, const QString&) { shownItems += uris; }
    void ShowFolders(const QStringList&, const QString&) {}
};

TEST_F(TransferListTest, ARowClickRevealsTheFileThroughTheFileManager)
{
    PrivateBus bus;
    ASSERT_TRUE(bus.start()) << "dbus-daemon";
    auto peerConnection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "file-manager-peer");
    // Client and peer have connections of their own, so the request crosses the bus as it would
    // between two programs.
    auto clientConnection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "file-manager-client");
    ASSERT_TRUE(peerConnection.isConnected());
    QObject peerObject;
    auto* peer = new FileManagerPeer(&peerObject);
    // The object is registered before the service name is taken, so whoever finds the name also
    // finds the object behind it.
    ASSERT_TRUE(peerConnection.registerObject("/org/freedesktop/FileManager1", &peerObject));
    ASSERT_TRUE(peerConnection.registerService("org.freedesktop.FileManager1"));

    ledgers->rows(TransferDirection::Uploads) = {upload(1, FileTransferStatusCompleted)};
    ledgers->paths[documentID(1)] = "/home/ann/Quorvia/Acme Corp/Report 1.pdf";
    makeList([&](PopoverEnvironment& environment) {
        // The connection is captured by value, because the callback outlives this expression. The
        // FileManagerBus is gone as soon as showItem() returns, so the request must not need it
        // afterwards.
        environment.revealFile = [clientConnection](const std::string& path) {
            FileManagerBus(clientConnection).showItem(path, [](const std::string&) {});
        };
    });
    click({200, 30});
    EXPECT_TRUE(recorded("popover.closePopover"));
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return !peer->shownItems.isEmpty(); }));
    // The path has to arrive as a file URI: each space becomes %20, while the slashes stay as they
    // are.
    EXPECT_EQ(peer->shownItems, QStringList{"file:///home/ann/Quorvia/Acme%20Corp/Report%201.pdf"});
    // Connection names are shared by the whole process; dropping them frees the names for another
    // test.
    QDBusConnection::disconnectFromBus("file-manager-peer");
    QDBusConnection::disconnectFromBus("file-manager-client");
}

TEST_F(TransferListTest, WithoutAFileManagerTheFolderGoesToTheDesktopOpener)
{
    // A bus of the test's own with nothing registered on it, so a file manager running on the
    // desktop cannot answer.
    PrivateBus bus;
    ASSERT_TRUE(bus.start()) << "dbus-daemon";
    auto connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "no-file-manager");
    std::vector<std::string> opened;
    FileManagerBus(connection).showItem("/home/ann/Quorvia/Acme Corp/Report 1.pdf",
                                        [&](const std::string& folder) { opened.push_back(folder); });
    // The failure comes back as a reply on the bus, so the fallback runs only while the loop is
    // pumped.
    ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return !opened.empty(); }));
    // The opener gets the containing folder, once, as a plain path with its space kept, unlike the
    // URI sent to a file manager.
    EXPECT_EQ(opened, std::vector<std::string>{"/home/ann/Quorvia/Acme Corp"});
    QDBusConnection::disconnectFromBus("no-file-manager");
}

}  // namespace
}  // namespace quorvia::test

#include "TransferListTest.moc"
