/*
 * Checks the Sync tab's tree of choices: lazy loading, checked and mixed states, drawing, column
 * scrolling, and what OK and Cancel write. No service answers here; selecting a row starts a fetch
 * that stays held, and the test posts the notification that ends it. The helpers work on rows that
 * are already built, so a path has to be opened from the tenant downwards, for example "zulu",
 * then "beta", before "five" can be found. They reach the tab through the sync member, which has
 * to be set again after a window was closed and a new one opened.
 */
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "CoreLib/SyncSelection/BrowserNode.h"
#include "CoreLib/SyncSelection/BrowserNodeRoot.h"
#include "UI/Preferences/BrowserModel.h"
#include "UI/Preferences/BrowserNodeCell.h"
#include "UI/Preferences/PreferencesViewController.h"
#include "UI/Preferences/PreferencesWindowController.h"
#include "UI/Preferences/QVBrowser.h"
#include "UI/Preferences/SyncViewController.h"
#include "UI/SpinnerView.h"
#include "ui/PreferencesFixture.h"

#include <gmock/gmock.h>

#include <QListView>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace quorvia::test {
namespace {

using ::testing::ElementsAre;

// The Sync tab over the fixture's stores; the test answers each fetch as the server would.
class SyncTabTest : public PreferencesFixture {
protected:
    void SetUp() override
    {
        PreferencesFixture::SetUp();
        window = openPreferences();
        ASSERT_TRUE(window);
        sync = window->contentViewController()->syncTab();
    }

    BrowserModel* model() { return sync->model(); }
    QModelIndex indexOf(const std::string& id)
    {
        // A lambda cannot call itself by name, hence the std::function. The walk covers built rows
        // only and returns an invalid index when the id is not among them.
        std::function<QModelIndex(const QModelIndex&)> find = [&](const QModelIndex& parent) -> QModelIndex {
            for (int row = 0; row < model()->rowCount(parent); ++row) {
                const QModelIndex child = model()->index(row, 0, parent);
                if (model()->node(child)->entityID() == id)
                    return child;
                if (auto found = find(child); found.isValid())
                    return found;
            }
            return {};
        };
        return find({});
    }
    // For an id that is not in the tree the index is invalid and the result is expected to be
    // null; the tab-switch test relies on this to show that a row is gone.
    BrowserNode* node(const std::string& id) { return model()->node(indexOf(id)); }
    // Selects the row as a click on it does; an unbuilt level starts its fetch.
    void select(const std::string& id)
    {
        const QModelIndex index = indexOf(id);
        ASSERT_TRUE(index.isValid()) << id;
        sync->browser()->setCurrentIndex(index);
        pump(mainLoop.loop());
    }
    // The server's answer to the fetch of a tenant's or container's children.
    void answer(const std::string& id)
    {
        // The notification carries an id and no rows, and its key depends on the kind of node. Ids
        // not named here are answered as folders, so a further tenant or collection used by a test
        // has to be added to these conditions.
        if (id == "acme" || id == "zulu")
            post(kGetRootIFoldersSuccessNotification, {{"tenant", id}});
        else if (id == "alpha" || id == "beta")
            post(kGetFoldersRetrieveSuccessNotification, {{"collectionID", id}});
        else
            post(kGetFoldersRetrieveSuccessNotification, {{"folderID", id}});
        pump(mainLoop.loop());
    }
    void open(const std::string& id)
    {
        // The fetch has to be started by the selection before it can be answered.
        select(id);
        answer(id);
    }
    QListView* columnShowing(const std::string& parentID)
    {
        // A column is known by the node whose children it lists. The parent must be in the tree
        // already: an unknown id gives an invalid index, which stands for the top level of the
        // model. Hidden columns do not count, and null means that no visible column shows the
        // parent.
        const QModelIndex parent = indexOf(parentID);
        for (auto* column : sync->browser()->findChildren<QListView*>())
            if (column->rootIndex() == parent && column->isVisible())
                return column;
        return nullptr;
    }
    void clickBox(const std::string& parentID, const std::string& id)
    {
        QListView* column = columnShowing(parentID);
        ASSERT_TRUE(column) << parentID;
        const QRect row = column->visualRect(indexOf(id));
        // Aims 8 pixels in from the row's left edge, at half its height, to hit the box and not
        // the name. visualRect gives viewport coordinates, so the click has to go to the viewport
        // and not to the view.
        QTest::mouseClick(column->viewport(), Qt::LeftButton, {}, QPoint(row.left() + 8, row.center().y()));
    }
    std::vector<std::string> stepsRecorded()
    {
        std::vector<std::string> steps;
        // rfind with position 0 compares at the start alone, so it works as a "starts with". The
        // events keep their order, which the tests on OK compare.
        for (const auto& event : events())
            if (event.rfind("sync.", 0) == 0 || event.rfind("fileTransfer.", 0) == 0 || event == "popover.refreshSyncingState" ||
                event == "finder.reloadData")
                steps.push_back(event);
        return steps;
    }

    PreferencesWindowController* window = nullptr;
    SyncViewController* sync = nullptr;
};

TEST_F(SyncTabTest, ColumnsFillLazilyWhileTheSpinnerTurns)
{
    EXPECT_EQ(model()->rowCount(), 2);
    EXPECT_EQ(node("zulu")->name(), "Zulu");
    select("acme");
    EXPECT_TRUE(sync->progressIndicator()->isAnimating());
    EXPECT_EQ(model()->rowCount(indexOf("acme")), 0);
    // The number of requests after the first selection is the yardstick for the last line: coming
    // back to a level that is already built must not add to it.
    const std::size_t held = heldRequests("acme");
    EXPECT_GE(held, 1u);

    answer("acme");
    EXPECT_FALSE(sync->progressIndicator()->isAnimating());
    EXPECT_EQ(model()->rowCount(indexOf("acme")), 2);
    ASSERT_TRUE(columnShowing("acme"));
    EXPECT_EQ(columnShowing("acme")->model()->rowCount(indexOf("acme")), 2);
    EXPECT_FALSE(model()->flags(indexOf("gamma")) & Qt::ItemIsEnabled) << "a collection that needs opt-in is disabled";

    select("zulu");
    select("acme");
    EXPECT_EQ(heldRequests("acme"), held) << "an opened level is not fetched again";
}

TEST_F(SyncTabTest, SpaceOnAMixedRowChecksItAndABurstOfClicksRedrawsOnce)
{
    open("zulu");
    open("beta");
    select("beta");
    // "beta" starts out checked. Unchecking it gives -1 and not 0, because a folder below it has a
    // checked state of its own.
    sync->browser()->toggle(indexOf("beta"));
    ASSERT_EQ(node("beta")->state(), -1) << "unchecking above a checked folder leaves it mixed";
    EXPECT_EQ(model()->data(indexOf("beta"), Qt::CheckStateRole).toInt(), Qt::PartiallyChecked);
    pump(mainLoop.loop());
    EXPECT_TRUE(saveScreenshot(*window, "preferences-sync-states")) << "checked, mixed and disabled rows";

    QListView* column = columnShowing("zulu");
    ASSERT_TRUE(column);
    // The release is sent without a press, so it is the release that has to do the toggling. It
    // goes to the column, as it would when the column has the focus.
    QTest::keyRelease(column, Qt::Key_Space);
    EXPECT_EQ(node("beta")->state(), 1) << "space on a mixed row checks it";
    EXPECT_EQ(model()->data(indexOf("beta"), Qt::CheckStateRole).toInt(), Qt::Checked);

    // Created after the Space key was handled, to count the signals from here on. The three clicks
    // take "five" from 0 to 1, back to 0 and to 1 again, so an odd number of clicks ends checked.
    QSignalSpy redrawn(sync->browser(), &QVBrowser::redrawn);
    clickBox("beta", "five");
    clickBox("beta", "five");
    clickBox("beta", "five");
    EXPECT_EQ(node("five")->state(), 1);
    pump(mainLoop.loop());
    EXPECT_EQ(redrawn.count(), 0);
    // Pumping alone brings no redraw, since the delay has not passed yet. Moving the loop's clock
    // by 0.11 s goes just beyond the 0.1 s, and the one redraw stands for all three clicks.
    mainLoop->advance(0.11);
    mainLoop->runPending();
    EXPECT_EQ(redrawn.count(), 1) << "three clicks within 0.1 s redraw once";
}

// A checked container keeps everything below it offline: its sub-folders show it (a checked,
// dimmed box) while their own choices stay theirs.
TEST_F(SyncTabTest, ChildrenOfACheckedContainerShowThatTheyAreIncluded)
{
    open("zulu");
    open("beta");
    ASSERT_EQ(node("beta")->state(), 1);
    EXPECT_TRUE(BrowserNodeCell::includedByAncestor(*node("five")));
    EXPECT_FALSE(BrowserNodeCell::includedByAncestor(*node("beta"))) << "a tenant's state follows its content";
    EXPECT_EQ(node("five")->state(), 0) << "nothing propagates downwards";
    pump(mainLoop.loop());
    EXPECT_TRUE(saveScreenshot(*window, "preferences-sync-included"));
    // Being included is read from the container's present state: once "beta" is no longer checked
    // the mark on "five" goes, without any change to "five" itself.
    sync->browser()->toggle(indexOf("beta"));
    ASSERT_NE(node("beta")->state(), 1);
    EXPECT_FALSE(BrowserNodeCell::includedByAncestor(*node("five")));
}

// Drilling in moves the columns by whole columns: none is left on screen as a cut sliver (its
// selected row a bare bar), however deep the path.
TEST_F(SyncTabTest, DrillingInShowsOnlyWholeColumns)
{
    QAbstractItemView* browser = sync->browser();
    auto cutColumns = [&] {
        std::vector<std::string> cut;
        const int width = browser->viewport()->width();
        for (auto* column : browser->viewport()->findChildren<QListView*>()) {
            if (!column->isVisible())
                continue;
            const QRect shown = column->geometry();
            // A column may be fully inside or fully outside; anything between is cut. QRect's
            // right() is left + width - 1, so in a viewport 600 wide a 200 wide column at 400 ends
            // at 599 and is whole, while one at -50 ends at 149 and is cut.
            const bool whole = shown.left() >= 0 && shown.right() < width;
            const bool away = shown.right() < 0 || shown.left() >= width;
            if (!whole && !away)
                cut.push_back(std::to_string(shown.left()) + ".." + std::to_string(shown.right()) + " of " + std::to_string(width));
        }
        return cut;
    };
    int step = 0;
    for (const char* id : {"acme", "alpha", "one", "two"}) {
        SCOPED_TRACE(id);
        open(id);
        // The scroll animation ends.
        pumpUntil(mainLoop.loop(), [&] { return cutColumns().empty(); }, 2);
        EXPECT_TRUE(saveScreenshot(*window, "preferences-sync-drilled-" + std::to_string(++step)));
        EXPECT_TRUE(cutColumns().empty()) << ::testing::PrintToString(cutColumns());
    }
}

TEST_F(SyncTabTest, ChoicesSurviveATabSwitchAndAreDroppedWhenTheTenantsChange)
{
    open("acme");
    clickBox("acme", "alpha");
    ASSERT_EQ(node("alpha")->state(), 1);
    auto* tabs = window->contentViewController();
    // Going away and back with the same tenants must keep a choice that was not confirmed with OK.
    tabs->setCurrentIndex(PreferencesViewController::TabGeneral);
    tabs->setCurrentIndex(PreferencesViewController::TabSync);
    EXPECT_EQ(node("alpha")->state(), 1);

    tabs->setCurrentIndex(PreferencesViewController::TabGeneral);
    auto general = GeneralStore::daoOf(*registry);
    auto added = general->tenant().insertNew();
    added->setEntityID("nova");
    added->setName("Nova");
    added->setFilename("Nova");
    added->setValid(true);
    general->save();
    // The new tenant is saved in the general store and also added to the registry, both before the
    // tab is shown again, so that the tab finds a changed set of tenants when it comes back.
    registry->addTenant("nova");
    tabs->setCurrentIndex(PreferencesViewController::TabSync);
    pump(mainLoop.loop());
    EXPECT_EQ(model()->rowCount(), 3);
    // The new tree has its three tenants but no levels below them, so "alpha" cannot be found
    // until "acme" is opened again.
    EXPECT_FALSE(node("alpha")) << "the tree was built again from the mirror";
}

TEST_F(SyncTabTest, OkRunsItsStepsInOrderAlsoWithoutAChange)
{
    open("zulu");
    open("beta");
    clickBox("beta", "five");
    sync->okButton()->click();
    pump(mainLoop.loop());
    // ElementsAre asks for exactly these steps in this order: downloads that are no longer wanted
    // are cancelled before the new folder is synced, and the displays are refreshed last.
    EXPECT_THAT(stepsRecorded(), ElementsAre("fileTransfer.cancelDownloadsForUnsyncedNodes", "sync.syncFolder five",
                                             "popover.refreshSyncingState", "finder.reloadData"));
    EXPECT_EQ(dao("zulu")->folder().findByID("five")->desiredSyncStatus(), 1);
    EXPECT_EQ(PreferencesWindowController::first(), nullptr) << "OK closes the window";

    // Forgets the first round, so that the second list holds the steps of an OK without a change:
    // the same ones, less the sync request. The sync member still belongs to the closed window,
    // which is why this part goes through the new one.
    recorder->clear();
    window = openPreferences();
    ASSERT_TRUE(window);
    window->contentViewController()->syncTab()->okButton()->click();
    pump(mainLoop.loop());
    EXPECT_THAT(stepsRecorded(), ElementsAre("fileTransfer.cancelDownloadsForUnsyncedNodes", "popover.refreshSyncingState",
                                             "finder.reloadData"));
    EXPECT_EQ(PreferencesWindowController::first(), nullptr);
}

TEST_F(SyncTabTest, CancelAndEscapeWriteNothing)
{
    for (bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Escape" : "Cancel");
        open("acme");
        clickBox("acme", "alpha");
        if (escape)
            QTest::keyClick(sync->browser(), Qt::Key_Escape);
        else
            sync->cancelButton()->click();
        pump(mainLoop.loop());
        EXPECT_EQ(PreferencesWindowController::first(), nullptr);
        // Looks at the stored status, not at the tree, since the tree went with the window. As
        // nothing was written, the next round finds "alpha" unchecked again and its click ticks it
        // once more.
        EXPECT_EQ(dao("acme")->collection().findByID("alpha")->desiredSyncStatus(), 0);
        EXPECT_TRUE(stepsRecorded().empty());
        window = openPreferences();
        ASSERT_TRUE(window);
        // The helpers read this member, so it has to follow the new window before the next round
        // calls open.
        sync = window->contentViewController()->syncTab();
    }
}

}  // namespace
}  // namespace quorvia::test
