/*
 * Checks which image the tray item gets for a given mix of reachability, sync activity, syncing
 * flag and force, and how the popover opens and closes with and without a tray item. The manager
 * under test owns a recording item; the fixture shares that item's list of images and its
 * activation callback, so a test can read the one and call the other. Tests call setup first, and
 * those that count images clear the list afterwards, so that the launch image does not mix with
 * the ones they compare.
 */
#include "CoreLib/Persistence/TenantManager.h"
#include "UI/PopoverManager.h"
#include "UI/RootViewController.h"
#include "ui/PopoverFixture.h"

#include <QWidget>

namespace quorvia::test {
namespace {

using Image = RecordingStatusItem::Image;

class StatusItemTest : public PopoverFixture {
protected:
    void SetUp() override
    {
        PopoverFixture::SetUp();
        setSignedIn(true);
        auto item = std::make_unique<RecordingStatusItem>();
        // Both shared pointers are copied before the item is moved into the manager; after the
        // move, item is null.
        images = item->images;
        activate = item->activate;
        manager = std::make_shared<PopoverManager>(environment(), std::move(item));
    }
    void TearDown() override
    {
        // The manager refers to the registry: it ends first.
        manager.reset();
        PopoverFixture::TearDown();
    }

    void setBusy(bool busy)
    {
        // Goes through the scripted tenant "t1". The ASSERT leaves just this helper, so a failed
        // cast is reported but the calling test goes on.
        auto tenant = std::dynamic_pointer_cast<ScriptedTenantManager>(registry->tenant("t1"));
        ASSERT_TRUE(tenant);
        tenant->setSyncInProgress(busy);
    }

    std::shared_ptr<std::vector<Image>> images;
    std::shared_ptr<std::function<void()>> activate;
    std::shared_ptr<PopoverManager> manager;
};

// Idle and offline share one image name and differ in the second value alone, 1 against 0.5, so a
// comparison by name could not tell them apart.
const Image kIdle{"logo-tray", 1};
const Image kBusy{"logo-tray-transfering", 1};
const Image kOffline{"logo-tray", 0.5};

// The four flags up to force are the starting situation, the last two members the expected result.
// An empty shown means that the reload must not set an image at all.
struct ReloadCase {
    const char* name;
    bool reachable;
    bool busy;
    bool syncingIconIsSet;
    bool force;
    std::optional<Image> shown;
    bool flagAfter;
};

TEST_F(StatusItemTest, ReloadChoosesTheImageFromReachabilityBusyFlagAndForce)
{
    const ReloadCase cases[] = {
        {"idle, nothing changed", true, false, false, false, std::nullopt, false},
        {"becomes busy", true, true, false, false, kBusy, true},
        {"becomes idle", true, false, true, false, kIdle, false},
        {"busy, nothing changed", true, true, true, false, std::nullopt, true},
        {"forced idle", true, false, false, true, kIdle, false},
        {"forced busy", true, true, true, true, kBusy, true},
        {"unreachable while busy", false, true, false, false, kOffline, false},
        {"unreachable, forced, flag kept", false, false, true, true, kOffline, true},
    };
    manager->setup(PopoverContent::Mounting);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row starts from reachable and idle, so nothing carries over from the row before.
        // The flag is brought to its starting value next, then the row's own situation is set, and
        // the list is cleared last so that it holds what the reload alone does.
        reachability->setReachable(true);
        setBusy(false);
        if (row.syncingIconIsSet)
            manager->showSyncingState();
        else
            manager->hideSyncingState();
        reachability->setReachable(row.reachable);
        setBusy(row.busy);
        images->clear();
        manager->reloadPopoverTrayImageForce(row.force);
        EXPECT_EQ(images->empty() ? std::nullopt : std::optional<Image>(images->back()), row.shown);
        EXPECT_LE(images->size(), 1u);
        EXPECT_EQ(manager->syncingIconIsSet(), row.flagAfter);
    }
}

TEST_F(StatusItemTest, UnreachableEveryReloadShowsOfflineAndLeavesTheFlag)
{
    manager->setup(PopoverContent::Mounting);
    manager->showSyncingState();
    reachability->setReachable(false);
    images->clear();
    manager->refreshSyncingState();
    manager->refreshSyncingState();
    manager->reloadPopoverTrayImageForce(true);
    // Offline, repeated reloads are not merged: three calls give three images, although nothing
    // changed between them.
    EXPECT_EQ(*images, (std::vector<Image>{kOffline, kOffline, kOffline}));
    EXPECT_TRUE(manager->syncingIconIsSet());
    // The flag alone still switches the image while offline.
    manager->hideSyncingState();
    EXPECT_EQ(images->back(), kIdle);
}

TEST_F(StatusItemTest, TwoShowSyncingStateCallsSetTheImageOnce)
{
    manager->setup(PopoverContent::Mounting);
    images->clear();
    // Four calls leave two images: the second show finds the flag already set, the second hide
    // finds it already cleared.
    manager->showSyncingState();
    manager->showSyncingState();
    manager->hideSyncingState();
    manager->hideSyncingState();
    EXPECT_EQ(*images, (std::vector<Image>{kBusy, kIdle}));
}

TEST_F(StatusItemTest, LaunchOfflineShowsOfflineUntilReachabilityComesBack)
{
    // Set before setup, because setup draws the first image from the state it finds.
    reachability->setReachable(false);
    manager->setup(PopoverContent::Mounting);
    ASSERT_EQ(*images, std::vector<Image>{kOffline});
    setBusy(true);
    reachability->setReachable(true);
    post(kNetworkReachabilityChangedNotification);
    EXPECT_EQ(images->back(), kBusy);
    EXPECT_TRUE(manager->syncingIconIsSet());
}

TEST_F(StatusItemTest, ActivationOpensThePopoverAndASecondOneClosesIt)
{
    manager->setup(PopoverContent::SignIn);
    // Calling an empty std::function throws, so the test makes sure that a callback was put in
    // place.
    ASSERT_TRUE(*activate);
    EXPECT_FALSE(manager->isShown());
    (*activate)();
    EXPECT_TRUE(manager->isShown());
    EXPECT_EQ(manager->window()->size(), QSize(400, 450));
    EXPECT_TRUE(manager->window()->windowFlags() & Qt::FramelessWindowHint);
    (*activate)();
    EXPECT_FALSE(manager->isShown());
}

TEST_F(StatusItemTest, WithoutATrayTheContentIsANormalWindowThatHidesOnClose)
{
    // A null item selects the window mode. The fixture's own manager, which has an item, serves as
    // the contrast in the last line.
    auto fallback = std::make_shared<PopoverManager>(environment(), nullptr);
    fallback->setup(PopoverContent::Mounting);
    QWidget* window = fallback->window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible()) << "shown at launch";
    EXPECT_EQ(window->windowTitle(), "Quorvia");
    EXPECT_FALSE(window->windowFlags() & Qt::FramelessWindowHint);
    // Two ways to close are told apart: closePopover leaves this window visible, while the
    // window's own close hides it and keeps the object for a later show.
    fallback->closePopover();
    EXPECT_TRUE(window->isVisible()) << "buttons that close the popover leave the window";
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(fallback->window()) << "closing hides, it does not destroy";
    EXPECT_TRUE(fallback->show());
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(saveScreenshot(*window, "fallback-window"));
    EXPECT_FALSE(manager->show()) << "with a tray, the item is the way in";
}

}  // namespace
}  // namespace quorvia::test
