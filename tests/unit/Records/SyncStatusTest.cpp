/*
 * Checks how offline choices and transfers change the status of nodes, their containers and the
 * tenant, and which badges reach the Finder double. Actions enter through SyncStatusEffects or
 * through the tenant's SyncStatusManager, which counts items in flight; results are read back from
 * the records, the recorded badges and the recorded events. Two tables drive the parameterised
 * tests: one compares whole trees after an action, the other settles a folder beside one varying
 * child. The remaining tests cover the registry, conflicts, store observers, visibility and
 * placeholders, some of them running the virtual main queue until delayed work is done.
 */
#include "RecordsFixture.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/DataProvider/Root/OfflineChoice.h"
#include "CoreLib/DataProvider/Root/SyncStatusEffects.h"

#include <functional>

namespace quorvia::test {
namespace {

// Tree: collection A holds folder B (b1.pdf, b2.pdf) and a1.pdf; collection C holds c1.pdf.
class SyncStatusFixture : public RecordsFixture {
public:
    void SetUp() override
    {
        // The base SetUp comes first because it creates the DAO and the finder used below.
        RecordsFixture::SetUp();
        auto a = collection("A", "A");
        auto b = folder("B", "B", a);
        file("b1", "b1.pdf", b, "d-b1");
        file("b2", "b2.pdf", b, "d-b2");
        file("a1", "a1.pdf", a, "d-a1");
        auto c = collection("C", "C");
        file("c1", "c1.pdf", c, "d-c1");
        dao->save();
        // Badges queued while the tree was built are dropped, so what a test finds comes from its
        // own actions.
        finder->badges.clear();
    }

    std::shared_ptr<DBNode> node(const std::string& id) { return dao->node().findByID(id); }
    std::shared_ptr<DBDocument> document(const std::string& id) { return dao->document().findByID(id); }
    // Builds a new bundle on each call from the tenant's live services, so a test can call it at
    // any point without keeping one around.
    SyncStatusEffects effects()
    {
        return {manager->tenantID(), dao, manager->statusManager(), registry->vfs(), registry->workspace(),
                registry->finder(), manager, &registry->notificationCenter()};
    }
    void choose(const std::string& id) { effects().setDesiredSyncStatus(node(id), DesiredSyncStatusSynced); }
    // Takes a document ID, not a node ID: "d-b1" reaches the file b1 through its document.
    void transfer(const std::string& documentID, int status) { effects().documentTransferred(document(documentID), status); }
    std::shared_ptr<SyncStatusManager> registryOfTenant() { return manager->statusManager(); }
};

// Raw codes as the records hold them. In desired, 1 is chosen and -1 mixed. In current, 0 is
// unsynced, 1 synced, 2 syncing, 3 mixed, 4 syncing inside something not wholly chosen, and 6 a
// failed transfer.
struct Expected {
    int desired;
    int current;
};

// Only what a row lists is compared. An unlisted node or an extra badge does not fail the row, so
// an empty badge map asserts nothing about badges.
struct Row {
    const char* name;
    std::function<void(SyncStatusFixture&)> action;
    std::map<std::string, Expected> nodes;
    int tenantSyncStatus;
    // Badges handed to the Finder channel, by path below the mount folder.
    std::map<std::string, int> badges;
};

void chooseFolderB(SyncStatusFixture& f) { f.choose("B"); }

// Both transfers start before either ends, so B still has b2 in flight when b1 is done. The end of
// b2 settles B at 1, while A settles at 3 because a1 was not chosen.
void downloadFolderB(SyncStatusFixture& f)
{
    chooseFolderB(f);
    f.transfer("d-b1", CurrentSyncStatusSyncing);
    f.transfer("d-b2", CurrentSyncStatusSyncing);
    f.transfer("d-b1", CurrentSyncStatusSynced);
    f.transfer("d-b2", CurrentSyncStatusSynced);
}

const Row kRows[] = {
    {"ChooseFolderMarksAncestorsAndTenantMixed", chooseFolderB,
     {{"A", {-1, 0}}, {"B", {1, 0}}, {"b1", {0, 0}}, {"a1", {0, 0}}, {"C", {0, 0}}},
     -1,
     {}},
    {"TransfersStartBelowChosenFolder",
     [](SyncStatusFixture& f) {
         // One of B's two files starts: b1 and B show 2 although b2 is still 0. A and the tenant
         // are mixed, so their badges are 4 instead.
         chooseFolderB(f);
         f.transfer("d-b1", CurrentSyncStatusSyncing);
     },
     {{"A", {-1, 4}}, {"B", {1, 2}}, {"b1", {0, 2}}, {"b2", {0, 0}}, {"a1", {0, 0}}},
     -1,
     {{"/Acme/A/B/b1.pdf", 2}, {"/Acme/A/B", 2}, {"/Acme/A", 4}, {"/Acme", 4}}},
    {"DownloadsSucceed", downloadFolderB,
     {{"A", {-1, 3}}, {"B", {1, 1}}, {"b1", {0, 1}}, {"b2", {0, 1}}, {"a1", {0, 0}}, {"C", {0, 0}}},
     -1,
     {{"/Acme/A/B/b1.pdf", 1}, {"/Acme/A/B/b2.pdf", 1}, {"/Acme/A/B", 1}, {"/Acme/A", 3}, {"/Acme", 3}}},
    {"TransferFailsContainerShowsFailureAncestorsKeepTheirs",
     [](SyncStatusFixture& f) {
         chooseFolderB(f);
         f.transfer("d-b1", CurrentSyncStatusSyncing);
         f.transfer("d-b2", CurrentSyncStatusSyncing);
         f.transfer("d-b1", CurrentSyncStatusSynced);
         // The last transfer fails after b1 succeeded. B takes the failure, 6, but A and the
         // tenant stay at the 4 they got when the transfers began.
         f.transfer("d-b2", CurrentSyncStatusTransferFailed);
     },
     {{"A", {-1, 4}}, {"B", {1, 6}}, {"b1", {0, 1}}, {"b2", {0, 6}}},
     -1,
     {{"/Acme/A/B/b2.pdf", 6}, {"/Acme/A/B", 6}, {"/Acme/A", 4}, {"/Acme", 4}}},
    {"ReleaseFolderAfterDownload",
     [](SyncStatusFixture& f) {
         downloadFolderB(f);
         // Cleared after the download, so the zeros expected below have to come from the release
         // itself.
         f.finder->badges.clear();
         auto effects = f.effects();
         OfflineChoice::release(f.node("B"), f.manager->sync().get(), effects);
     },
     {{"A", {0, 0}}, {"B", {0, 0}}, {"b1", {0, 0}}, {"b2", {0, 0}}, {"a1", {0, 0}}},
     0,
     {{"/Acme/A/B/b1.pdf", 0}, {"/Acme/A/B/b2.pdf", 0}, {"/Acme/A/B", 0}, {"/Acme/A", 0}, {"/Acme", 0}}},
    {"ChildAddedByUploadInChosenFolder",
     [](SyncStatusFixture& f) {
         downloadFolderB(f);
         auto added = f.file("b3", "b3.pdf", std::dynamic_pointer_cast<DBIFolder>(f.node("B")));
         f.dao->save();
         // An upload has no download to report, so the test pushes and pops the new file by hand.
         // The push turns b3 to 2 and A to 4; the pop settles b3 and B at 1 and A back at 3.
         f.registryOfTenant()->push(added->objectID());
         EXPECT_EQ(added->currentSyncStatus(), CurrentSyncStatusSyncing);
         EXPECT_EQ(f.node("A")->currentSyncStatus(), CurrentSyncStatusSyncingInUnsynced);
         f.registryOfTenant()->pop(added->objectID());
     },
     {{"A", {-1, 3}}, {"B", {1, 1}}, {"b3", {0, 1}}},
     -1,
     {{"/Acme/A/B/b3.pdf", 1}, {"/Acme/A/B", 1}, {"/Acme/A", 3}, {"/Acme", 3}}},
    {"ChosenFileRemovedFromMixedCollection",
     [](SyncStatusFixture& f) {
         f.choose("a1");
         f.transfer("d-a1", CurrentSyncStatusSyncing);
         f.transfer("d-a1", CurrentSyncStatusSynced);
         EXPECT_EQ(f.node("A")->currentSyncStatus(), CurrentSyncStatusMixed);
         auto removed = f.node("a1");
         // The mark is set before the node completes, so A is worked out without a1. What remains
         // in A is unsynced, and both A and the tenant drop to 0, while a1 keeps its own desired
         // value of 1.
         removed->setMarkedForDeletion(true);
         auto effects = f.effects();
         removed->didCompleteSyncing(effects);
     },
     {{"A", {0, 0}}, {"a1", {1, 0}}, {"B", {0, 0}}},
     0,
     {{"/Acme/A/a1.pdf", 0}, {"/Acme/A", 0}, {"/Acme", 0}}},
};

// WithParamInterface adds the parameter without a second ::testing::Test base, which TestWithParam
// would bring in beside the fixture's own.
class SyncStatusRules : public SyncStatusFixture, public ::testing::WithParamInterface<Row> {};

TEST_P(SyncStatusRules, EveryNodeTenantAndBadge)
{
    const Row& row = GetParam();
    row.action(*this);
    for (const auto& [id, expected] : row.nodes) {
        auto n = node(id);
        // An assertion that ends the test, because the next lines dereference the node.
        ASSERT_TRUE(n) << id;
        EXPECT_EQ(n->desiredSyncStatus(), expected.desired) << "desired of " << id;
        EXPECT_EQ(n->currentSyncStatus(), expected.current) << "current of " << id;
    }
    EXPECT_EQ(tenant->syncStatus(), row.tenantSyncStatus);
    for (const auto& [path, code] : row.badges) {
        auto found = finder->badges.find(mountPath() + path);
        ASSERT_NE(found, finder->badges.end()) << "no badge for " << path;
        EXPECT_EQ(found->second, code) << "badge of " << path;
    }
    // Every pending item was settled: nothing left in transfer.
    if (row.nodes.count("b3") == 0 && std::string(row.name).find("Start") == std::string::npos) {
        // The row's name decides whether this runs: a name containing "Start" means a transfer is
        // left under way. Renaming a row can therefore switch the check on or off.
        EXPECT_FALSE(registryOfTenant()->isSyncInProgress());
    }
}

// The row name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Table, SyncStatusRules, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A choice marks the tenant mixed, saved in its store, only when the marks reach the top of the
// tree: one that stops at a container already chosen or mixed leaves the tenant as it is.
TEST_F(SyncStatusFixture, ChoiceReachesTheTenantOnlyThroughTheTopOfTheTree)
{
    // Marks A directly, without the climb a choice makes, so the tenant is still unsynced.
    // Choosing B then meets a container that is already mixed and stops there.
    node("A")->setPrimitiveDesiredSyncStatus(DesiredSyncStatusMixed);
    choose("B");
    EXPECT_EQ(tenant->syncStatus(), TenantSyncStatusUnsynced);

    // C carries no mark yet, so this choice climbs past it to the tenant.
    choose("c1");
    EXPECT_EQ(node("C")->desiredSyncStatus(), DesiredSyncStatusMixed);
    EXPECT_EQ(tenant->syncStatus(), TenantSyncStatusMixed);
    EXPECT_FALSE(tenant->managedObjectContext()->hasChanges());
}

// Folder B's last download ends beside one other child of B: the folder settles from that child
// as it is at that moment, a subfolder counted, apple-double files and children marked for
// deletion left out, a change not yet saved over what the store holds.
struct SettleRow {
    const char* name;
    // Runs after b1 has finished and before b2 does, and receives folder B as its second argument.
    std::function<void(SyncStatusFixture&, const std::shared_ptr<DBIFolder>&)> other;
    int folderStatus;
};

// Saves before returning, so a row that changes the child afterwards leaves the store and the
// object in memory disagreeing. The apple-double flag is set explicitly as well as the "._" name.
std::shared_ptr<DBFile> savedChild(SyncStatusFixture& f, const std::shared_ptr<DBIFolder>& b, int status, bool appleDouble = false)
{
    auto child = f.file("b3", appleDouble ? "._b2.pdf" : "b3.pdf", b);
    child->setAppleDouble(appleDouble);
    f.effects().setCurrentSyncStatus(child, status);
    f.dao->save();
    return child;
}

// With b1 and b2 both synced at the end, the other child alone decides the result. In
// SyncedOnlyUnsaved the store holds b3 as syncing and memory holds it as synced: B must end
// synced, which a query of the store alone would miss. FailedInsertedUnsaved is the reverse case,
// a failed child the store has not seen yet.
const SettleRow kSettleRows[] = {
    {"SubfolderStillSyncing",
     [](auto& f, const auto& b) {
         f.effects().setCurrentSyncStatus(f.folder("B2", "B2", b), CurrentSyncStatusSyncing);
         f.dao->save();
     },
     CurrentSyncStatusSyncing},
    {"SubfolderFailed",
     [](auto& f, const auto& b) {
         f.effects().setCurrentSyncStatus(f.folder("B2", "B2", b), CurrentSyncStatusTransferFailed);
         f.dao->save();
     },
     CurrentSyncStatusTransferFailed},
    {"FileFailed", [](auto& f, const auto& b) { savedChild(f, b, CurrentSyncStatusTransferFailed); }, CurrentSyncStatusTransferFailed},
    {"AppleDoubleStillSyncing", [](auto& f, const auto& b) { savedChild(f, b, CurrentSyncStatusSyncing, true); }, CurrentSyncStatusSynced},
    {"AppleDoubleFailed", [](auto& f, const auto& b) { savedChild(f, b, CurrentSyncStatusTransferFailed, true); }, CurrentSyncStatusSynced},
    {"FailedMarkedForDeletion",
     [](auto& f, const auto& b) {
         // The child is saved as failed first and marked in a second save, so a failed row really
         // is in the store and has to be passed over for its mark.
         savedChild(f, b, CurrentSyncStatusTransferFailed)->setMarkedForDeletion(true);
         f.dao->save();
     },
     CurrentSyncStatusSynced},
    {"SyncingOnlyUnsaved",
     [](auto& f, const auto&) { f.effects().setCurrentSyncStatus(f.node("b1"), CurrentSyncStatusSyncing); },
     CurrentSyncStatusSyncing},
    {"SyncedOnlyUnsaved",
     [](auto& f, const auto& b) { f.effects().setCurrentSyncStatus(savedChild(f, b, CurrentSyncStatusSyncing), CurrentSyncStatusSynced); },
     CurrentSyncStatusSynced},
    {"FailedDeletedUnsaved",
     [](auto& f, const auto& b) { f.dao->moc()->deleteObject(savedChild(f, b, CurrentSyncStatusTransferFailed)); },
     CurrentSyncStatusSynced},
    {"FailedInsertedUnsaved",
     [](auto& f, const auto& b) { f.effects().setCurrentSyncStatus(f.file("b3", "b3.pdf", b), CurrentSyncStatusTransferFailed); },
     CurrentSyncStatusTransferFailed},
};

class FolderSettle : public SyncStatusFixture, public ::testing::WithParamInterface<SettleRow> {};

TEST_P(FolderSettle, FromItsOtherChildAsItIsNow)
{
    auto b = std::dynamic_pointer_cast<DBIFolder>(node("B"));
    chooseFolderB(*this);
    transfer("d-b1", CurrentSyncStatusSyncing);
    transfer("d-b2", CurrentSyncStatusSyncing);
    transfer("d-b1", CurrentSyncStatusSynced);
    GetParam().other(*this, b);
    // The end of b2 is what makes B settle, so the row's change must already be in place here.
    transfer("d-b2", CurrentSyncStatusSynced);
    EXPECT_EQ(b->currentSyncStatus(), GetParam().folderStatus);
}

INSTANTIATE_TEST_SUITE_P(Table, FolderSettle, ::testing::ValuesIn(kSettleRows), [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncStatusFixture, RegistryCountsPendingItemsAndDrivesTheStatusItem)
{
    chooseFolderB(*this);
    auto b1 = node("b1");
    auto registry = registryOfTenant();
    registry->push(b1->objectID());
    registry->push(b1->objectID());
    registry->pop(b1->objectID());
    // Two pushes and one pop leave a count of 1, and the item stays syncing. The second pop takes
    // the count to zero, which removes the entry and settles the node.
    EXPECT_EQ(registry->registry().at(b1->objectID()), 1);
    EXPECT_EQ(b1->currentSyncStatus(), CurrentSyncStatusSyncing);
    registry->pop(b1->objectID());
    EXPECT_EQ(b1->currentSyncStatus(), CurrentSyncStatusSynced);
    EXPECT_TRUE(registry->registry().empty());

    auto b2 = node("b2");
    registry->push(b2->objectID());
    registry->push(b2->objectID());
    registry->push(b2->objectID());
    // Drops the entry whatever its count: three pushes are cleared by one call, and b2 settles as
    // it would after its last pop.
    registry->deleteObject(b2->objectID());
    EXPECT_TRUE(registry->registry().empty());
    EXPECT_EQ(b2->currentSyncStatus(), CurrentSyncStatusSynced);
    EXPECT_FALSE(dao->moc()->hasChanges());  // the settle saved the store

    registry->timelineProcessingStarted();
    EXPECT_TRUE(registry->isSyncInProgress());
    registry->timelineProcessingEnded();
    EXPECT_FALSE(registry->isSyncInProgress());

    auto events = recorder->events();
    // Five pushes were made for two items, yet two shows and two hides are expected, so repeated
    // pushes of one item do not announce themselves again.
    EXPECT_EQ(std::count(events.begin(), events.end(), "popover.showSyncingState"), 2);
    EXPECT_EQ(std::count(events.begin(), events.end(), "popover.hideSyncingState"), 2);

    // A pop for a node the registry lost track of still settles it.
    effects().setCurrentSyncStatus(b1, CurrentSyncStatusSyncing);
    registry->pop(b1->objectID());
    EXPECT_EQ(b1->currentSyncStatus(), CurrentSyncStatusSynced);
    // A push without an object ID must add no entry.
    registry->push(std::nullopt);
    EXPECT_TRUE(registry->registry().empty());
}

TEST_F(SyncStatusFixture, ConflictSendsBadgesForFileAndContainersAndQueuesTenantBadge)
{
    auto conflicted = document("d-b1");
    conflicted->setOwner("owner-7");
    conflicted->setRemoteConflictVersion(2);
    registryOfTenant()->documentConflicted(conflicted);

    // The file and its two containers are reported through sent messages, while the tenant's badge
    // arrives through updateTenant and lands in the badge map.
    ASSERT_EQ(finder->sent.size(), 3u);
    std::vector<std::string> paths;
    for (const auto& [message, data] : finder->sent) {
        EXPECT_EQ(message, kMessageURLStatusUpdated);
        const auto* all = mapValue(*findValue(data, "paths"));
        ASSERT_TRUE(all);
        for (const auto& [path, entry] : *all) {
            paths.push_back(path);
            const auto* badge = listValue(entry);
            ASSERT_TRUE(badge);
            // Each path maps to a list in which position 1 holds the badge code and position 3 the
            // document's owner.
            EXPECT_EQ(integerValue((*badge)[1]), 5);
            EXPECT_EQ(stringValue((*badge)[3]), "owner-7");
        }
    }
    // The comparison includes order: the file, then collection A, then folder B.
    EXPECT_EQ(paths, (std::vector<std::string>{mountPath() + "/Acme/A/B/b1.pdf", mountPath() + "/Acme/A", mountPath() + "/Acme/A/B"}));
    // If no badge had been queued, operator[] would insert 0 here and the comparison would fail,
    // so a missing entry cannot pass.
    EXPECT_EQ(finder->badges[mountPath() + "/Acme"], CurrentSyncStatusConflict);
    EXPECT_EQ(node("b1")->finderSyncStatus(), CurrentSyncStatusConflict);
}

// The observers the tenant manager puts on its store: a file deleted on the main thread leaves
// the registry of items in flight at once, and an item's new parent has the conflicts computed
// anew while there are any.
TEST_F(SyncStatusFixture, TheTenantHearsOfDeletedFilesAndMovedItemsFromItsStore)
{
    auto b1 = node("b1");
    registryOfTenant()->push(b1->objectID());
    ASSERT_TRUE(registryOfTenant()->isSyncInProgress());
    // The deletion is not saved, so the registry has to react to the change in memory.
    dao->moc()->deleteObject(b1);
    EXPECT_FALSE(registryOfTenant()->isSyncInProgress());

    auto conflicts = std::dynamic_pointer_cast<ScriptedConflictManager>(manager->conflictManager());
    ASSERT_TRUE(conflicts);
    // Counts afresh on each call, and only reloads recorded with this tenant's ID.
    auto reloads = [&] {
        auto events = recorder->events();
        return std::count(events.begin(), events.end(), "conflicts.reloadData " + manager->tenantID());
    };
    auto a1 = node("a1");
    auto c = std::dynamic_pointer_cast<DBIFolder>(node("C"));
    a1->setParent(c);
    EXPECT_EQ(reloads(), 0) << "no conflicts, nothing to compute";
    conflicts->setConflictBelow("C");
    // This move goes back to A after a conflict was set below C, and exactly one reload is
    // expected; the earlier move, made without conflicts, caused none.
    a1->setParent(std::dynamic_pointer_cast<DBIFolder>(node("A")));
    EXPECT_EQ(reloads(), 1);
}

TEST_F(SyncStatusFixture, TenantBadgeFollowsSyncStatusAndTransfers)
{
    struct Case {
        int syncStatus;
        bool syncing;
        int badge;
    };
    // An idle tenant maps 0, 1 and -1 to badges 0, 1 and 3. While syncing, a wholly chosen tenant
    // shows 2 and the other two show 4.
    for (const Case c : {Case{0, false, 0}, Case{0, true, 4}, Case{1, false, 1}, Case{1, true, 2}, Case{-1, false, 3},
                         Case{-1, true, 4}}) {
        tenant->setSyncStatus(c.syncStatus);
        if (c.syncing)
            registryOfTenant()->timelineProcessingStarted();
        EXPECT_EQ(tenant->finderSyncStatus(), c.badge) << c.syncStatus << " " << c.syncing;
        // Also called when nothing was started. The second case still needs a single start to
        // count as syncing, so an unmatched end must not push the state below idle.
        registryOfTenant()->timelineProcessingEnded();
    }
}

TEST_F(SyncStatusFixture, VisibilityFollowsCloudViewChoiceAndTenant)
{
    auto b1 = node("b1");
    EXPECT_FALSE(b1->visible());
    // Cloud view shows b1 without any choice. Once it is off again, b1 is visible through the
    // chosen folder B and a1 stays hidden, until the tenant as a whole is synced.
    drive->setCloudViewEnabled(true);
    EXPECT_TRUE(b1->visible());
    drive->setCloudViewEnabled(false);
    chooseFolderB(*this);
    EXPECT_TRUE(b1->visible());
    EXPECT_FALSE(node("a1")->visible());
    tenant->setSyncStatus(TenantSyncStatusSynced);
    EXPECT_TRUE(node("a1")->visible());
    EXPECT_TRUE(node("C")->visible());
}

TEST_F(SyncStatusFixture, FileLosingContentInCloudViewBecomesPlaceholderEvenWhenTheDriveRefuses)
{
    drive->setCloudViewEnabled(true);
    auto b1 = std::dynamic_pointer_cast<DBFile>(node("b1"));
    effects().setCurrentSyncStatus(b1, CurrentSyncStatusUnsynced);
    // The mark appears at once, while the rename itself waits on the queue, which has not run yet.
    EXPECT_TRUE(b1->timelineRenamed());
    effects().setCurrentSyncStatus(b1, CurrentSyncStatusUnsynced);  // no second rename while marked
    // Nothing is mounted: the move fails on the drive's queue and the mirror is put right.
    ASSERT_TRUE(mainQueue->runUntil([&] { return !b1->timelineRenamed(); }, 10));
    // The record takes the placeholder extension although the move on the drive failed, and the
    // parent folder is refreshed in the workspace.
    EXPECT_EQ(b1->filename(), "b1.pdf.quorvia");
    EXPECT_FALSE(dao->moc()->hasChanges());
    EXPECT_TRUE(recorder->contains("workspace.refreshPaths " + mountPath() + "/Acme/A/B"));

    // Content on disk again: the extension goes and the document keeps its plain name.
    auto d = document("d-b1");
    // The document is given the placeholder name on purpose: its setter strips the extension, so
    // the file can get its plain name back.
    d->setName("b1.pdf.quorvia");
    EXPECT_EQ(d->name(), "b1.pdf");
    effects().documentTransferred(d, CurrentSyncStatusSyncing);
    effects().documentTransferred(d, CurrentSyncStatusSynced);
    // The rename back also happens on the queue, so the test runs it until the name changes.
    ASSERT_TRUE(mainQueue->runUntil([&] { return b1->filename() == "b1.pdf"; }, 10));
    // Nothing was chosen in this test, yet the file ends up chosen in its own right once its
    // content is back. Under a chosen folder, as in the table, a downloaded file keeps a desired
    // value of 0.
    EXPECT_EQ(b1->desiredSyncStatus(), DesiredSyncStatusSynced);
    // Waited for separately, since the status may settle after the name does.
    ASSERT_TRUE(mainQueue->runUntil([&] { return b1->currentSyncStatus() == CurrentSyncStatusSynced; }, 10));
}

}  // namespace
}  // namespace quorvia::test
