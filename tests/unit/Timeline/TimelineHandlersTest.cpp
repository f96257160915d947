#include "unit/Timeline/TimelineFixture.h"

#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/DataProvider/Folder/DPIFolder.h"
#include "CoreLib/DataProvider/Root/DPCompound.h"

#include <fstream>
#include <functional>

using namespace quorvia;
using namespace quorvia::test;

namespace {

namespace fs = std::filesystem;

// The handlers over a plain folder standing in for the drive: their echo operations happen
// there, and nothing clears the markers as the drive would.
class TimelineHandlersTest : public TimelineFixture {
public:
    // Handles the entries as one batch of acme and waits until the last has ended.
    void apply(const std::vector<TimelineEntry>& entries)
    {
        timeline(kAcme)->didRetrieveTimeline(batch(kAcme, entries));
        ASSERT_TRUE(mainQueue->runUntil([&] { return timeline(kAcme)->queue().operations().empty(); }, 10));
    }
    fs::path onDrive(const std::string& relative) const { return mountPath() / "Acme" / relative; }
    // A file of a document the service has, with nothing of it unsent.
    std::shared_ptr<DBFile> served(const std::string& id, const std::string& name, const std::shared_ptr<DBIFolder>& parent)
    {
        auto document = dao->document().insertNew();
        document->setEntityID("d" + id);
        document->setName(name);
        auto file = dao->file().insertNew();
        file->setEntityID(id);
        file->setFilename(name);
        file->setParent(parent);
        file->setDocument(document);
        return file;
    }
    static std::string readText(const fs::path& path)
    {
        std::ifstream stream(path);
        return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    }
};

TEST_F(TimelineHandlersTest, CollectionCreatedOnASyncedTenantIsEchoedWithASafeUniqueName)
{
    setTenantSynced(kAcme);
    collection("c0", "Projects");
    dao->save();
    fs::create_directory(onDrive("Projects"));
    const std::string longName(300, 'n');
    struct Row {
        const char* id;
        std::string name;
    };
    const std::vector<Row> rows = {{"c100001", "Projects"}, {"c100002", ".."},     {"c100003", "."},
                                   {"c100004", ""},         {"c100005", "a/b"},    {"c100006", longName}};
    std::vector<TimelineEntry> batch;
    for (const auto& row : rows)
        batch.push_back(entry(std::string("e") + row.id, "collection-created", {{"collection", row.id}, {"name", row.name}}));
    apply(batch);

    std::set<std::string> names;
    for (const auto& row : rows) {
        auto created = dao->collection().findByID(row.id);
        ASSERT_TRUE(created) << row.name;
        const auto name = created->filename();
        EXPECT_TRUE(names.insert(name).second) << name;
        EXPECT_TRUE(PathUtil::isSafePathComponent(name)) << name;
        EXPECT_LE(name.size(), 255u);
        EXPECT_TRUE(created->timelineCreated()) << name;
        EXPECT_TRUE(fs::is_directory(onDrive(name))) << name;
        EXPECT_EQ(created->name(), row.name);
    }
    EXPECT_EQ(dao->collection().findByID("c100001")->filename(), "Projects (id 00001)");
    EXPECT_EQ(dao->collection().findByID("c100005")->filename(), "a:b");
    // Nothing appeared beside the tenant folder.
    std::set<std::string> top;
    for (const auto& item : fs::directory_iterator(mountPath()))
        top.insert(item.path().filename().string());
    EXPECT_EQ(top, (std::set<std::string>{"Acme", "Beta"}));
}

TEST_F(TimelineHandlersTest, FailedEchoClearsItsMarkerAndPutsTheNameBack)
{
    setTenantSynced(kAcme);
    auto projects = collection("c1", "Projects");
    dao->save();
    fs::create_directory(onDrive("Projects"));
    fs::create_directory(onDrive("Plans"));  // the rename would replace it

    apply({entry("e1", "collection-renamed", {{"collection", "c1"}, {"name", "Plans"}})});
    EXPECT_FALSE(projects->timelineRenamed());
    EXPECT_EQ(projects->name(), "Projects");
    EXPECT_EQ(projects->filename(), "Projects");
    EXPECT_TRUE(fs::is_directory(onDrive("Projects")));

    apply({entry("e2", "collection-renamed", {{"collection", "c1"}, {"name", "Plans 2"}})});
    EXPECT_TRUE(projects->timelineRenamed());
    EXPECT_EQ(projects->name(), "Plans 2");
    EXPECT_TRUE(fs::is_directory(onDrive("Plans 2")));
}

// Unmounted, the echo has no drive handler to clear its markers: none stays set, so the user's
// next rename or delete of the item is sent, and nothing appears in the bare mount folder.
TEST_F(TimelineHandlersTest, EchoOnAnUnmountedDriveLeavesNoMarker)
{
    setTenantSynced(kAcme);
    auto projects = collection("c1", "Projects");
    auto gone = collection("c2", "Gone");
    dao->save();
    drive->setMounted(false);

    apply({entry("e1", "collection-renamed", {{"collection", "c1"}, {"name", "Plans"}}),
           entry("e2", "collection-deleted", {{"collection", "c2"}}),
           entry("e3", "collection-created", {{"collection", "c3"}, {"name", "New"}})});
    EXPECT_FALSE(projects->timelineRenamed());
    EXPECT_EQ(projects->filename(), "Projects");
    EXPECT_FALSE(gone->timelineDeleted());
    if (auto created = dao->collection().findByID("c3")) {
        EXPECT_FALSE(created->timelineCreated());
    }
    EXPECT_FALSE(fs::exists(onDrive("New")));
}

// The person renamed the collection on this drive and the rename waits to be sent: an entry of
// the service's older rename leaves the person's name, which goes to the service next. Only that
// collection's waiting change counts.
TEST_F(TimelineHandlersTest, CollectionRenameOnTheDriveStaysWhileItWaits)
{
    setTenantSynced(kAcme);
    auto mine = collection("c1", "Mine");
    auto other = collection("c2", "Other");
    dao->save();
    fs::create_directory(onDrive("Mine"));
    struct Row {
        const char* name;
        std::shared_ptr<DBCollection> waiting;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"its rename waits", mine, "Mine"},
        {"another collection's rename waits", other, "Plans"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        drive->setNameOrPlaceChanges({{{dao->tenantID(), row.waiting->objectID()}, true}});
        apply({entry("e" + std::to_string(++n), "collection-renamed", {{"collection", "c1"}, {"name", "Plans"}})});
        const bool keepsMine = std::string(row.expected) == "Mine";
        EXPECT_EQ(mine->name(), row.expected);
        EXPECT_EQ(mine->timelineRenamed(), !keepsMine);  // the echo of the service's name on the drive
        EXPECT_TRUE(fs::is_directory(onDrive(row.expected)));
        if (keepsMine) {
            EXPECT_EQ(mine->filename(), "Mine");
        }
    }
    drive->setNameOrPlaceChanges({});
}

// The person renamed or moved a folder or file on this drive and the change waits to be sent:
// an entry of the service's older name or place (the echo of an earlier change, or another
// user's) leaves the item where the person put it. Applied, it would undo the person's change on
// the drive, and the change sent next would carry the older name. Only the item's own waiting
// change counts: with another item's, each entry applies.
TEST_F(TimelineHandlersTest, FolderAndFileStayWhereTheDrivePutThemWhileTheirChangeWaits)
{
    auto work = collection("c1", "Work");
    auto plans = folder("f1", "Plans", work);
    auto old = folder("f2", "Old", work);
    folder("f3", "Target", work);
    auto unrelated = folder("f4", "Unrelated", work);
    auto file = served("file1", "a.txt", plans);
    dao->save();
    auto parentOf = [](const std::shared_ptr<DBNode>& node) {
        auto parent = node->parent();
        return parent ? parent->entityID() : std::string();
    };
    struct Row {
        const char* type;
        nlohmann::json details;
        std::shared_ptr<DBNode> node;
        std::function<std::string()> observed;
        const char* kept;
        const char* applied;
    };
    const std::vector<Row> rows = {
        {"folder-renamed", {{"folder", "f1"}, {"folder-name", "Plans 2"}}, plans, [&] { return plans->filename(); }, "Plans",
         "Plans 2"},
        {"folder-moved", {{"folder", "f2"}, {"parent", "f3"}, {"collection", "c1"}}, old, [&] { return parentOf(old); }, "c1", "f3"},
        {"document-moved-to-folder",
         {{"document-id", "dfile1"}, {"source-folder", "f1"}, {"target-folder", "f3"}, {"collection", "c1"}},
         file, [&] { return parentOf(file); }, "f1", "f3"},
        {"document-added-to-folder", {{"document-id", "dfile1"}, {"folder", "f2"}, {"collection", "c1"}}, file,
         [&] { return parentOf(file); }, "f3", "f2"},
        {"document-removed-from-folder", {{"document-id", "dfile1"}, {"folder", "f2"}, {"collection", "c1"}}, file,
         [&] { return parentOf(file); }, "f2", "c1"},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        ASSERT_EQ(row.observed(), row.kept);
        drive->setNameOrPlaceChanges({{{dao->tenantID(), row.node->objectID()}, true}});
        apply({entry("e" + std::to_string(++n), row.type, row.details)});
        EXPECT_EQ(row.observed(), row.kept) << "its own change waits";
        drive->setNameOrPlaceChanges({{{dao->tenantID(), unrelated->objectID()}, true}});
        apply({entry("e" + std::to_string(++n), row.type, row.details)});
        EXPECT_EQ(row.observed(), row.applied) << "another item's change waits";
    }
    drive->setNameOrPlaceChanges({});
}

TEST_F(TimelineHandlersTest, RenameToTheNormalisedCurrentNameChangesNothing)
{
    auto projects = collection("c1", "a:b");
    dao->save();
    apply({entry("e1", "collection-renamed", {{"collection", "c1"}, {"name", "a/b"}})});
    EXPECT_EQ(projects->name(), "a:b");
    EXPECT_FALSE(projects->timelineRenamed());
}

TEST_F(TimelineHandlersTest, VisibleFolderDeletionMarksEverythingBelowAndSendsNothing)
{
    auto work = collection("c1", "Work");
    work->setDesiredSyncStatus(DesiredSyncStatusSynced);
    auto plans = folder("f1", "Plans", work);
    auto old = folder("f2", "Old", plans);
    auto file = served("file1", "a.txt", old);
    dao->save();
    fs::create_directories(onDrive("Work/Plans/Old"));
    std::ofstream(onDrive("Work/Plans/Old/a.txt")) << "a";
    fs::create_symlink(root / "home", onDrive("Work/Plans/link"));
    std::ofstream(root / "home" / "keep.txt") << "outside";

    apply({entry("e1", "folder-deleted", {{"folder", "f1"}})});
    EXPECT_FALSE(fs::exists(onDrive("Work/Plans")));
    EXPECT_TRUE(fs::exists(root / "home" / "keep.txt")) << "links are removed, never followed";
    for (const auto& node : std::vector<std::shared_ptr<DBNode>>{plans, old, file})
        EXPECT_TRUE(node->timelineDeleted()) << node->filename();
    EXPECT_TRUE(heldRequests(kAcme).empty());
}

// A file made on the drive and not yet on the service stays where it is, with the folders above
// it, which take identifiers of folders made on the drive; everything else below goes.
TEST_F(TimelineHandlersTest, VisibleFolderDeletionKeepsFilesMadeOnTheDriveWithTheFoldersAboveThem)
{
    auto work = collection("c1", "Work");
    work->setDesiredSyncStatus(DesiredSyncStatusSynced);
    auto plans = folder("f1", "Plans", work);
    auto old = folder("f2", "Old", plans);
    auto other = folder("f3", "Other", plans);
    auto made = dao->file().insertNew();
    made->setEntityID("made1");
    made->setFilename("new.txt");
    made->setParent(old);
    auto servedHere = served("file1", "a.txt", plans);
    auto servedBelow = served("file2", "b.txt", other);
    dao->save();
    fs::create_directories(onDrive("Work/Plans/Old"));
    fs::create_directories(onDrive("Work/Plans/Other"));
    std::ofstream(onDrive("Work/Plans/Old/new.txt")) << "mine";
    std::ofstream(onDrive("Work/Plans/a.txt")) << "a";
    std::ofstream(onDrive("Work/Plans/Other/b.txt")) << "b";

    apply({entry("e1", "folder-deleted", {{"folder", "f1"}})});
    EXPECT_EQ(readText(onDrive("Work/Plans/Old/new.txt")), "mine");
    EXPECT_FALSE(fs::exists(onDrive("Work/Plans/a.txt")));
    EXPECT_FALSE(fs::exists(onDrive("Work/Plans/Other")));
    for (const auto& node : std::vector<std::shared_ptr<DBNode>>{servedHere, other, servedBelow})
        EXPECT_TRUE(node->timelineDeleted()) << node->filename();
    for (const auto& node : std::vector<std::shared_ptr<DBNode>>{plans, old, made})
        EXPECT_FALSE(node->timelineDeleted()) << node->filename();
    EXPECT_TRUE(PathUtil::isNewID(plans->entityID())) << plans->entityID();
    EXPECT_TRUE(PathUtil::isNewID(old->entityID())) << old->entityID();
    EXPECT_FALSE(dao->folder().findByID("f1"));
    EXPECT_EQ(made->parent(), old);
    EXPECT_TRUE(heldRequests(kAcme).empty());
}

TEST_F(TimelineHandlersTest, InvisibleFolderChangesStayInTheMirror)
{
    auto work = collection("c1", "Work");
    folder("f1", "Plans", work);
    dao->save();
    apply({entry("e1", "folder-created", {{"folder", "f9"}, {"parent", ""}, {"collection", "c1"}, {"folder-name", "New"}}),
           entry("e2", "folder-renamed", {{"folder", "f1"}, {"folder-name", "Plans 2"}}),
           entry("e3", "folder-created", {{"folder", "f8"}, {"parent", "unknown"}, {"collection", "c1"}, {"folder-name", "Other"}}),
           entry("e4", "folder-created", {{"folder", "f7"}, {"parent", "none"}, {"collection", "unknown"}, {"folder-name", "Lost"}})});
    EXPECT_EQ(dao->folder().findByID("f9")->parent(), work);
    EXPECT_FALSE(dao->folder().findByID("f9")->timelineCreated());
    EXPECT_EQ(dao->folder().findByID("f1")->filename(), "Plans 2");
    EXPECT_EQ(dao->folder().findByID("f8")->parent(), work) << "an unknown parent folder means the collection";
    EXPECT_FALSE(dao->folder().findByID("f7"));
    EXPECT_FALSE(fs::exists(onDrive("Work")));

    apply({entry("e5", "folder-deleted", {{"folder", "f9"}})});
    EXPECT_FALSE(dao->folder().findByID("f9"));
}

TEST_F(TimelineHandlersTest, FolderCreatedJoinsOnlyAFolderMadeOnTheDrive)
{
    auto work = collection("c1", "Work");
    work->setDesiredSyncStatus(DesiredSyncStatusSynced);
    auto mine = folder("new_1234", "X", work);
    auto theirs = folder("f5", "Y", work);
    dao->save();
    fs::create_directories(onDrive("Work/X"));
    fs::create_directories(onDrive("Work/Y"));

    apply({entry("e1", "folder-created", {{"folder", "f1"}, {"parent", "none"}, {"collection", "c1"}, {"folder-name", "X"}}),
           entry("e2", "folder-created", {{"folder", "f2"}, {"parent", "none"}, {"collection", "c1"}, {"folder-name", "Y"}})});
    EXPECT_EQ(mine->entityID(), "f1");
    EXPECT_EQ(work->folders().size(), 3u);
    EXPECT_EQ(theirs->entityID(), "f5") << "a folder with a server identifier of its own is never re-keyed";
    auto newcomer = dao->folder().findByID("f2");
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(newcomer->filename(), "Y (id f2)");
    EXPECT_EQ(newcomer->currentSyncStatus(), 1) << "under a synced container";
    EXPECT_TRUE(fs::is_directory(onDrive("Work/Y (id f2)")));
}

TEST_F(TimelineHandlersTest, FolderMovedFollowsItsDecisionTable)
{
    auto work = collection("c1", "Work");
    auto home = collection("c2", "Home");
    auto plans = folder("f1", "Plans", work);
    dao->save();
    apply({entry("e1", "folder-moved", {{"folder", "f1"}, {"parent", ""}, {"collection", "c2"}, {"previous-collection", "c1"}})});
    EXPECT_EQ(plans->parent(), home);
    EXPECT_FALSE(recorded("vfs.resetPathIndex").empty());
    EXPECT_EQ(recorded("workspace.refreshPaths"),
              std::vector<std::string>{"workspace.refreshPaths " + (mountPath() / "Acme" / "Work").string() + "," +
                                       (mountPath() / "Acme" / "Home").string()});

    // Unknown folder into a known container that is not synced: a bare record, safely named.
    apply({entry("e2", "folder-moved", {{"folder", "f2"}, {"parent", "f1"}, {"collection", "c2"}, {"folder-name", "a/b"}})});
    auto moved = dao->folder().findByID("f2");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->parent(), plans);
    EXPECT_EQ(moved->filename(), "a:b");

    // Into a container kept offline: the sync manager takes the folder over.
    home->setDesiredSyncStatus(DesiredSyncStatusSynced);
    dao->save();
    apply({entry("e5", "folder-moved", {{"folder", "f1"}, {"parent", "none"}, {"collection", "c2"}, {"previous-collection", "c2"}})});
    EXPECT_EQ(recorded("sync.syncFolder"), std::vector<std::string>{});
    auto loose = folder("f3", "Loose", work);
    dao->save();
    apply({entry("e6", "folder-moved", {{"folder", "f3"}, {"parent", "none"}, {"collection", "c2"}, {"previous-collection", "c1"}})});
    EXPECT_EQ(loose->parent(), home);
    EXPECT_EQ(recorded("sync.syncFolder"), std::vector<std::string>{"sync.syncFolder f3"});
    home->setDesiredSyncStatus(0);
    dao->save();

    // Neither known: ignored. A known unsynced folder moved into a container the service says
    // is gone (404 to its fetch): detached.
    ASSERT_TRUE(applyWithFetchedFoldersGone(
        kAcme, {entry("e3", "folder-moved", {{"folder", "f9"}, {"parent", "f8"}, {"collection", "c9"}}),
                entry("e4", "folder-moved", {{"folder", "f2"}, {"parent", "f8"}, {"collection", "c9"}})}));
    EXPECT_FALSE(dao->folder().findByID("f9"));
    EXPECT_FALSE(moved->parent());
    EXPECT_TRUE(heldRequests(kAcme).empty());
}

// A folder unknown here moved into a container kept offline is fetched; once the fetch ends the
// handler runs again and hands the folder to the sync manager, and the batch goes on.
TEST_F(TimelineHandlersTest, FolderMovedInUnknownIsFetchedThenSynced)
{
    auto home = collection("c2", "Home");
    home->setDesiredSyncStatus(DesiredSyncStatusSynced);
    dao->save();
    timeline(kAcme)->didRetrieveTimeline(
        batch(kAcme, {entry("e1", "folder-moved", {{"folder", "f5"}, {"parent", "none"}, {"collection", "c2"}}),
                      entry("e2", "collection-created", {{"collection", "c7"}, {"name", "Later"}})}));
    ASSERT_TRUE(mainQueue->runUntil([&] { return heldRequests(kAcme).size() == 1; }, 5));
    auto fetch = std::dynamic_pointer_cast<DPIFolder>(heldRequests(kAcme).front());
    ASSERT_TRUE(fetch);

    // The fetch stores the folder where the server now has it, and ends.
    folder("f5", "Moved in", home);
    dao->save();
    fetch->start();
    ASSERT_TRUE(mainQueue->runUntil([&] { return timeline(kAcme)->queue().operations().empty(); }, 5));
    EXPECT_EQ(recorded("sync.syncFolder"), std::vector<std::string>{"sync.syncFolder f5"});
    EXPECT_TRUE(dao->collection().findByID("c7"));
}

TEST_F(TimelineHandlersTest, AccessChangesRefetchRootContainersOnlyForTheSignedInUser)
{
    apply({entry("e1", "user-added-to-group", {{"user", "someone-else"}, {"group", "g1"}}),
           entry("e2", "user-added-to-group", {{"user", ""}, {"group", "g1"}}),
           entry("e3", "collection-unshared", {{"user", "someone-else"}, {"collection", "c1"}})});
    EXPECT_TRUE(heldRequests(kAcme).empty());

    // A refetch that fails for good ends its handler: the entry after it is applied.
    timeline(kAcme)->didRetrieveTimeline(
        batch(kAcme, {entry("e4", "user-added-to-group", {{"user", "me"}, {"group", "g1"}}),
                      entry("e5", "collection-created", {{"collection", "c7"}, {"name", "Later"}})}));
    ASSERT_TRUE(mainQueue->runUntil([&] { return heldRequests(kAcme).size() == 1; }, 5));
    // The compound's failure names the child that failed, as the compound posts it.
    auto refetch = std::dynamic_pointer_cast<DPCompound>(heldRequests(kAcme).front());
    ASSERT_TRUE(refetch);
    ASSERT_EQ(refetch->providers().size(), 2u);
    NotificationCenter::defaultCenter().post(kGetRootIFoldersFailNotification,
                                             {{"uuid", refetch->providers().back()->identifier()}});
    ASSERT_TRUE(mainQueue->runUntil([&] { return timeline(kAcme)->queue().operations().empty(); }, 5));
    EXPECT_TRUE(dao->collection().findByID("c7"));
}

TEST_F(TimelineHandlersTest, MalformedEntriesAreSkippedAndLaterOnesApplied)
{
    apply({TimelineEntry{{"id", "e1"}, {"type", "no-such-type"}, {"details", {{"folder", "f1"}}}},
           TimelineEntry{{"id", "e2"}, {"type", "folder-created"}},
           TimelineEntry{{"id", "e3"}, {"type", "collection-created"}, {"details", {{"collection", 7}, {"name", "Seven"}}}},
           TimelineEntry{{"id", "e4"}, {"type", "collection-created"}, {"details", {{"collection", "../x"}, {"name", "Up"}}}},
           TimelineEntry{{"id", "e5"}, {"type", "folder-moved"}, {"details", "not an object"}},
           entry("e6", "collection-created", {{"collection", "c1"}, {"name", "Fine"}})});
    EXPECT_EQ(dao->collection().findAll().size(), 1u);
    EXPECT_EQ(dao->collection().findByID("c1")->filename(), "Fine");
}

}  // namespace
