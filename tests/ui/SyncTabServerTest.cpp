/*
 * Opens the Sync tab on real stores, lets its columns fill from the running reference service and
 * presses OK on a deep choice. The fixture gives the service a small tree and stores a signed-in
 * account before the window is opened. The result is checked in three places: the request recorded
 * for the sync manager, the status stored in the tenant's database and the closed window.
 */
#include "UI/Preferences/BrowserModel.h"
#include "UI/Preferences/PreferencesViewController.h"
#include "UI/Preferences/PreferencesWindowController.h"
#include "UI/Preferences/QVBrowser.h"
#include "UI/Preferences/SyncViewController.h"
#include "UI/SpinnerView.h"
#include "CoreLib/Persistence/DAOTenant.h"
#include "CoreLib/SyncSelection/BrowserNode.h"
#include "integration/Auth/SignInFixture.h"
#include "ui/PopoverFixture.h"

#include <gmock/gmock.h>

#include <QApplication>
#include <QPointer>
#include <QPushButton>

namespace quorvia::test {
namespace {

// The Sync tab in one process with real stores against the reference service; the sync
// manager records what it is asked.
class SyncTabServerTest : public SignInFixture {
protected:
    void SetUp() override
    {
        SignInFixture::SetUp();
        uiApplication();
        auto tree = seed();
        auto& acme = tree["tenants"][0];
        // One path of three levels: f1 lies directly in collection c1, with "none" as its parent,
        // and f2 names f1 as its parent.
        acme["collections"] = {{{"id", "c1"}, {"name", "Projects"}, {"owner", "u1"}}};
        acme["folders"] = {{{"id", "f1"}, {"name", "Plans"}, {"collection", "c1"}, {"parent", "none"}},
                           {{"id", "f2"}, {"name", "2024"}, {"parent", "f1"}}};
        server.reset(tree);
        storeSignedInAccount();
    }
    void TearDown() override
    {
        QList<QPointer<QWidget>> windows;
        for (QWidget* widget : QApplication::topLevelWidgets())
            windows.append(QPointer<QWidget>(widget));
        // Deleting one window can delete others that it owns. The QPointer of such a widget turns
        // null, and deleting null does nothing, so no widget is deleted twice.
        for (const auto& widget : windows)
            delete widget.data();
        SignInFixture::TearDown();
    }

    QModelIndex find(BrowserModel* model, const std::string& id, const QModelIndex& parent = {})
    {
        // Looks through the loaded rows alone, each row before its children; a level that was not
        // opened yet yields an invalid index.
        for (int row = 0; row < model->rowCount(parent); ++row) {
            const QModelIndex child = model->index(row, 0, parent);
            if (model->node(child)->entityID() == id)
                return child;
            if (auto found = find(model, id, child); found.isValid())
                return found;
        }
        return {};
    }
};

TEST_F(SyncTabServerTest, ColumnsFillFromTheServiceWhileTheSpinnerTurnsAndOkSyncsTheChoice)
{
    PopoverEnvironment environment;
    environment.registry = registry.get();
    auto* window = PreferencesWindowController::showPreferences(environment);
    ASSERT_TRUE(window);
    auto* sync = window->contentViewController()->syncTab();
    BrowserModel* model = sync->model();
    ASSERT_EQ(model->rowCount(), 2);

    for (const char* level : {"t1", "c1", "f1"}) {
        SCOPED_TRACE(level);
        const QModelIndex index = find(model, level);
        ASSERT_TRUE(index.isValid());
        sync->browser()->setCurrentIndex(index);
        // Checked before the loop is pumped, while the answer cannot have been handled yet: the
        // spinner turns and the column is empty. The pump then brings the rows, and the spinner
        // must have stopped by the time they show.
        EXPECT_TRUE(sync->progressIndicator()->isAnimating()) << "the column waits for its rows";
        EXPECT_EQ(model->rowCount(index), 0);
        ASSERT_TRUE(pumpUntil(mainLoop.loop(), [&] { return model->rowCount(index) > 0; }, 60));
        EXPECT_FALSE(sync->progressIndicator()->isAnimating());
    }

    const QModelIndex deep = find(model, "f2");
    ASSERT_TRUE(deep.isValid());
    sync->browser()->toggle(deep);
    // Ticking f2 makes its collection mixed (-1), not checked (1), because the choice covers just
    // a part of it.
    EXPECT_EQ(model->node(find(model, "c1"))->state(), -1);
    sync->okButton()->click();
    EXPECT_TRUE(recorded("sync.syncFolder f2"));
    EXPECT_EQ(TenantManager::forTenant("t1")->dao()->folder().findByID("f2")->desiredSyncStatus(), 1);
    EXPECT_EQ(PreferencesWindowController::first(), nullptr);
}

}  // namespace
}  // namespace quorvia::test
