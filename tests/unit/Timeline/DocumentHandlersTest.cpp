#include "unit/Timeline/TimelineFixture.h"

#include "CoreLib/Base/Context.h"
#include "CoreLib/Base/PathUtil.h"
#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/DataProvider/Document/DPDocument.h"
#include "CoreLib/Persistence/DBLock.h"
#include "CoreLib/Persistence/UnsentContentMark.h"

#include <fstream>
#include <functional>

using namespace quorvia;
using namespace quorvia::test;

namespace {

namespace fs = std::filesystem;

// The document handlers over a plain folder standing in for the drive (nothing clears the
// markers or re-parents records as the drive would), with transfers scripted.
class DocumentHandlersTest : public TimelineFixture {
public:
    void SetUp() override
    {
        TimelineFixture::SetUp();
        auto factories = registry->factories();
        factories.fileTransferManager = [recorder = recorder] { return std::make_shared<ScriptedFileTransfer>(recorder); };
        registry->setFactories(factories);
    }

    void apply(const std::vector<TimelineEntry>& entries)
    {
        startBatch(entries);
        ASSERT_TRUE(mainQueue->runUntil([&] { return timeline(kAcme)->queue().operations().empty(); }, 10));
    }
    void startBatch(const std::vector<TimelineEntry>& entries)
    {
        timeline(kAcme)->didRetrieveTimeline(batch(kAcme, entries));
    }
    bool busy() { return !timeline(kAcme)->queue().operations().empty(); }

    fs::path onDrive(const std::string& relative) const { return mountPath() / "Acme" / relative; }
    std::shared_ptr<DBDocument> document(const std::string& id, const std::string& name, std::int64_t version = 1)
    {
        auto d = dao->document().insertNew();
        d->setEntityID(id);
        d->setName(name);
        d->setVersion(version);
        return d;
    }
    std::shared_ptr<DBFile> file(const std::string& id, const std::string& name, const std::shared_ptr<DBDocument>& doc,
                                 const std::shared_ptr<DBIFolder>& parent)
    {
        auto f = dao->file().insertNew();
        f->setEntityID(id);
        f->setFilename(name);
        f->setDocument(doc);
        f->setParent(parent);
        return f;
    }
    // A file on the stand-in drive with the given bytes.
    void put(const std::string& relative, const std::string& bytes)
    {
        fs::create_directories(onDrive(relative).parent_path());
        std::ofstream(onDrive(relative)) << bytes;
    }
    static std::set<std::string> namesIn(const fs::path& folder)
    {
        std::set<std::string> names;
        for (const auto& item : fs::directory_iterator(folder))
            names.insert(item.path().filename().string());
        return names;
    }
    std::string read(const fs::path& path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::shared_ptr<DPDocument>> heldDocumentFetches()
    {
        std::vector<std::shared_ptr<DPDocument>> fetches;
        for (const auto& request : heldRequests(kAcme))
            if (auto fetch = std::dynamic_pointer_cast<DPDocument>(request))
                fetches.push_back(fetch);
        return fetches;
    }
    // Withdraws what the provider holds, so that the next look sees only later requests.
    void dropHeld()
    {
        for (const auto& request : heldRequests(kAcme)) {
            request->cancel();
            request->done();
        }
    }
    static void documentFetched(const std::string& documentID, bool success = true)
    {
        NotificationCenter::defaultCenter().post(success ? kGetDocumentSuccessNotification : kGetDocumentFailNotification,
                                                 {{"documentID", documentID}});
    }
};

TEST_F(DocumentHandlersTest, DeletedLeavesTheDriveOrTheMirrorAsItsFilesAreShown)
{
    auto work = collection("c1", "Work");
    work->setDesiredSyncStatus(DesiredSyncStatusSynced);
    auto hidden = collection("c2", "Hidden");
    auto pending = document("d1", "pending.txt");
    file("f1", "pending.txt", pending, work);
    auto invisible = document("d2", "invisible.txt");
    file("f2", "invisible.txt", invisible, hidden);
    auto shown = document("d3", "shown.txt");
    file("f3", "shown.txt", shown, work);
    auto going = file("f4", "going.txt", shown, folder("p1", "Plans", work));
    going->setMarkedForDeletion(true);
    dao->save();
    put("Work/pending.txt", "mine");
    put("Work/shown.txt", "shown");
    put("Work/Plans/going.txt", "going");
    drive->setDeleteRequests({"d1"});

    apply({entry("e1", "document-deleted", {{"document-id", "d1"}}), entry("e2", "document-deleted", {{"document-id", "d2"}}),
           entry("e3", "document-deleted", {{"document-id", "d3"}}), entry("e4", "document-deleted", {{"document-id", "d9"}})});

    // The user's own delete waits: the mirror and the content go, the drive is left alone.
    EXPECT_FALSE(dao->document().findByID("d1"));
    EXPECT_FALSE(dao->file().findByID("f1"));
    EXPECT_TRUE(fs::exists(onDrive("Work/pending.txt")));
    EXPECT_FALSE(dao->document().findByID("d2"));
    EXPECT_EQ(recorded("sync.deleteDocumentsData"),
              (std::vector<std::string>{"sync.deleteDocumentsData d1", "sync.deleteDocumentsData d2"}));
    // Visible files leave the drive as echoes (this drive has no handler to take their records,
    // so they leave the mirror once the echo has ended); one already on its way out is not
    // touched again.
    EXPECT_FALSE(fs::exists(onDrive("Work/shown.txt")));
    EXPECT_TRUE(fs::exists(onDrive("Work/Plans/going.txt")));
    EXPECT_FALSE(dao->file().findByID("f3"));
    EXPECT_TRUE(going->timelineDeleted());
    EXPECT_TRUE(heldRequests(kAcme).empty());
}

TEST_F(DocumentHandlersTest, VersionDeletedAtOrAboveTheDiskVersionDownloadsAgain)
{
    struct Row {
        std::optional<std::int64_t> diskVersion;
        nlohmann::json deleted;
        bool fetched;
    };
    const std::vector<Row> rows = {{3, 3, true},    {2, 3, true},         {4, 3, false},  {std::nullopt, 3, false},
                                   {3, "3", true},  {3, "three", false},  {3, nullptr, false}};
    int index = 0;
    for (const auto& row : rows) {
        const auto id = "d" + std::to_string(++index);
        auto doc = document(id, "a.txt", 5);
        doc->setDiskVersion(row.diskVersion);
        dao->save();
        apply({entry("e" + id, "document-version-deleted", {{"document-id", id}, {"version", row.deleted}})});
        auto fetches = heldDocumentFetches();
        ASSERT_EQ(fetches.size(), row.fetched ? 1u : 0u) << id;
        if (row.fetched) {
            EXPECT_EQ(fetches[0]->documentID(), id);
            EXPECT_TRUE(fetches[0]->forceRefreshingDownloadedVersion()) << id;
        }
        dropHeld();
    }
}

// A document added to a collection, one row a case of the placement table, each in the same
// tenant: collections kept offline or not, documents placed elsewhere kept or not, a name
// already taken, a document already in a sub-folder.
class AddedToCollection : public DocumentHandlersTest {
public:
    struct Row {
        const char* name;
        const char* documentID;
        const char* collectionID;
        std::function<void(AddedToCollection&)> check;
    };

    void SetUp() override
    {
        DocumentHandlersTest::SetUp();
        kept = collection("c1", "Kept");
        kept->setDesiredSyncStatus(DesiredSyncStatusSynced);
        loose = collection("c2", "Loose");
        auto elsewhere = collection("c3", "Elsewhere");
        auto elsewhereKept = collection("c4", "Elsewhere kept");
        elsewhereKept->setDesiredSyncStatus(DesiredSyncStatusSynced);
        syncedDoc = document("d1", "report.txt");
        file("f1", "report.txt", syncedDoc, elsewhereKept);
        syncedDoc2 = document("d2", "notes.txt");
        file("f2", "notes.txt", syncedDoc2, elsewhereKept);
        cloudDoc = document("d3", "plan.txt");
        file("f3", "plan.txt", cloudDoc, elsewhere);
        cloudDoc2 = document("d4", "a/b.txt");
        file("f4", "a:b.txt", cloudDoc2, elsewhere);
        file("x1", "a:b.txt.quorvia", document("d5", "other"), loose);  // takes the name
        nested = document("d6", "deep.txt");
        file("f6", "deep.txt", nested, folder("p1", "Sub", loose));
        dao->save();
    }

    std::shared_ptr<DBFile> placed(const std::shared_ptr<DBDocument>& doc, const std::shared_ptr<DBCollection>& in)
    {
        auto record = doc->fileOfParent(in);
        EXPECT_TRUE(record) << doc->entityID();
        return record;
    }

    std::shared_ptr<DBCollection> kept, loose;
    std::shared_ptr<DBDocument> syncedDoc, syncedDoc2, cloudDoc, cloudDoc2, nested;
};

void PrintTo(const AddedToCollection::Row& row, std::ostream* out)
{
    *out << row.name;
}

class AddedToCollectionTable : public AddedToCollection, public ::testing::WithParamInterface<AddedToCollection::Row> {};

TEST_P(AddedToCollectionTable, FollowsThePlacementTable)
{
    const auto& row = GetParam();
    apply({entry("e1", "document-added-to-collection", {{"document-id", row.documentID}, {"collection", row.collectionID}})});
    row.check(*this);
    EXPECT_TRUE(heldRequests(kAcme).empty()) << "nothing is fetched";
}

const AddedToCollection::Row kPlacements[] = {
    {"SyncedIntoSyncedIsCountedAsSyncedWithoutADownload", "d1", "c1",
     [](AddedToCollection& test) {
         auto record = test.placed(test.syncedDoc, test.kept);
         ASSERT_TRUE(record);
         EXPECT_EQ(record->filename(), "report.txt");
         EXPECT_EQ(record->currentSyncStatus(), CurrentSyncStatusSynced);
         EXPECT_EQ(record->entityID(), PathUtil::lastPathComponent(record->entityID()));
         EXPECT_EQ(record->entityID().size(), 36u);
         EXPECT_TRUE(test.recorded("fileTransfer.download").empty());
     }},
    {"SyncedIntoNotSyncedIsChosenForOfflineUse", "d2", "c2",
     [](AddedToCollection& test) {
         auto record = test.placed(test.syncedDoc2, test.loose);
         ASSERT_TRUE(record);
         EXPECT_EQ(record->desiredSyncStatus(), DesiredSyncStatusSynced);
         EXPECT_TRUE(test.recorded("fileTransfer.download").empty());
     }},
    {"NotSyncedIntoSyncedIsDownloaded", "d3", "c1",
     [](AddedToCollection& test) {
         EXPECT_EQ(test.recorded("fileTransfer.download"), std::vector<std::string>{"fileTransfer.download d3"});
         auto record = test.placed(test.cloudDoc, test.kept);
         ASSERT_TRUE(record);
         EXPECT_EQ(record->filename(), "plan.txt");
     }},
    {"NeitherIsAPlaceholderUniqueBesideTheNameTaken", "d4", "c2",
     [](AddedToCollection& test) {
         auto placeholder = test.placed(test.cloudDoc2, test.loose);
         ASSERT_TRUE(placeholder);
         EXPECT_TRUE(placeholder->filename().ends_with(".quorvia")) << placeholder->filename();
         EXPECT_NE(placeholder->filename(), "a:b.txt.quorvia");
         EXPECT_TRUE(placeholder->filename().starts_with("a:b")) << placeholder->filename();
         EXPECT_TRUE(test.recorded("fileTransfer.download").empty());
     }},
    {"AlreadyInASubFolderOfTheCollectionChangesNothing", "d6", "c2",
     [](AddedToCollection& test) { EXPECT_EQ(test.nested->files().size(), 1u); }},
    {"UnknownCollectionChangesNothing", "d1", "c9",
     [](AddedToCollection& test) { EXPECT_EQ(test.syncedDoc->files().size(), 1u); }},
    {"UnknownDocumentInACollectionNeverFetchedChangesNothing", "d8", "c2",
     [](AddedToCollection& test) { EXPECT_FALSE(test.dao->document().findByID("d8")); }},
};

INSTANTIATE_TEST_SUITE_P(Placements, AddedToCollectionTable, ::testing::ValuesIn(kPlacements),
                         [](const ::testing::TestParamInfo<AddedToCollection::Row>& info) { return std::string(info.param.name); });

TEST_F(DocumentHandlersTest, AddedToCollectionWaitsForTheFetchOfItsOwnDocument)
{
    auto projects = collection("c1", "Projects");
    projects->setChildrenFetched(true);
    dao->save();
    startBatch({entry("e1", "document-added-to-collection", {{"document-id", "d1"}, {"collection", "c1"}}),
                entry("e2", "document-added-to-collection", {{"document-id", "d2"}, {"collection", "c1"}})});
    ASSERT_TRUE(mainQueue->runUntil([&] { return heldDocumentFetches().size() == 1; }, 5));
    documentFetched("d7");
    mainQueue->runUntil([] { return false; }, 0.2);
    EXPECT_TRUE(busy()) << "another document's fetch does not end the wait";

    // The fetch stored the document: the entry is applied again.
    document("d1", "fetched.txt");
    dao->save();
    documentFetched("d1");
    ASSERT_TRUE(mainQueue->runUntil([&] { return heldDocumentFetches().size() == 2; }, 5));
    ASSERT_TRUE(dao->document().findByID("d1")->fileOfParent(projects));
    // A fetch that fails leaves the document unknown; the handler still ends.
    documentFetched("d2", false);
    ASSERT_TRUE(mainQueue->runUntil([&] { return !busy(); }, 5));
    EXPECT_FALSE(dao->document().findByID("d2"));
}

TEST_F(DocumentHandlersTest, AddedToFolderFollowsItsDecisionTable)
{
    auto work = collection("c1", "Work");
    work->setDesiredSyncStatus(DesiredSyncStatusSynced);
    auto plans = folder("p1", "Plans", work);
    auto home = collection("c2", "Home");
    auto drafts = folder("p2", "Drafts", home);
    auto kept = folder("p3", "Kept", home);
    kept->setDesiredSyncStatus(DesiredSyncStatusSynced);
    auto moved = document("d1", "a.txt");
    auto movedFile = file("f1", "a.txt", moved, work);
    file("x1", "a.txt", document("x", "a.txt"), plans);  // the name is taken in the folder
    auto cloud = document("d2", "b.txt");
    auto cloudFile = file("f2", "b.txt", cloud, home);
    auto cloud2 = document("d3", "c.txt");
    auto cloudFile2 = file("f3", "c.txt", cloud2, home);
    auto fresh = document("d4", "d.txt");
    auto freshKept = document("d5", "e.txt");
    file("f5", "e.txt", freshKept, work);
    auto stray = document("d6", "f.txt");
    file("f6", "f.txt", stray, home);
    auto lonely = document("d7", "g.txt");
    dao->save();
    put("Work/a.txt", "a");
    put("Work/Plans/a.txt", "theirs");

    apply({entry("e1", "document-added-to-folder", {{"document-id", "d1"}, {"folder", "p1"}, {"collection", "c1"}}),
           entry("e2", "document-added-to-folder", {{"document-id", "d2"}, {"folder", "p3"}, {"collection", "c2"}}),
           entry("e3", "document-added-to-folder", {{"document-id", "d3"}, {"folder", "p2"}, {"collection", "c2"}}),
           entry("e4", "document-added-to-folder", {{"document-id", "d4"}, {"folder", "p3"}, {"collection", "c2"}}),
           entry("e5", "document-added-to-folder", {{"document-id", "d5"}, {"folder", "p2"}, {"collection", "c2"}}),
           entry("e6", "document-added-to-folder", {{"document-id", "d6"}, {"folder", "p9"}, {"collection", "c2"}}),
           entry("e7", "document-added-to-folder", {{"document-id", "d7"}, {"folder", "p9"}, {"collection", "c2"}}),
           entry("e8", "document-added-to-folder", {{"document-id", "d8"}, {"folder", "p9"}, {"collection", "c2"}}),
           entry("e9", "document-added-to-folder", {{"document-id", "d1"}, {"folder", "p1"}, {"collection", "c1"}})});

    // Synced file, both visible: moved on the drive under a name unique in the folder.
    EXPECT_TRUE(movedFile->timelineMoved());
    EXPECT_FALSE(fs::exists(onDrive("Work/a.txt")));
    EXPECT_EQ(namesIn(onDrive("Work/Plans")).size(), 2u);
    EXPECT_EQ(read(onDrive("Work/Plans/a.txt")), "theirs");
    // Not synced into a synced folder: downloaded, then moved in the mirror (it is not shown).
    EXPECT_EQ(cloudFile->parent(), kept);
    // Not synced into a folder that is not: the mirror alone.
    EXPECT_EQ(cloudFile2->parent(), drafts);
    EXPECT_EQ(recorded("fileTransfer.download"), (std::vector<std::string>{"fileTransfer.download d2", "fileTransfer.download d4"}));
    // No file in the collection, folder known: a new record; downloaded only for a synced
    // folder without another synced file; a synced document stays chosen for offline use.
    ASSERT_EQ(fresh->files().size(), 1u);
    EXPECT_EQ(fresh->files()[0]->parent(), kept);
    auto keptPlacement = freshKept->fileOfParent(drafts);
    ASSERT_TRUE(keptPlacement);
    EXPECT_EQ(keptPlacement->desiredSyncStatus(), DesiredSyncStatusSynced);
    // Unknown folder: a file that is not synced is dropped; no file and no content is ignored.
    EXPECT_FALSE(dao->file().findByID("f6"));
    EXPECT_TRUE(lonely->files().empty());
    // The repeated entry found the file in place already: one move.
    EXPECT_TRUE(heldRequests(kAcme).empty());
}

TEST_F(DocumentHandlersTest, AddedToFolderFetchesWhatTheMirrorLacks)
{
    auto work = collection("c1", "Work");
    work->setDesiredSyncStatus(DesiredSyncStatusSynced);
    auto doc = document("d1", "a.txt");
    auto placed = file("f1", "a.txt", doc, work);
    auto downloaded = document("d2", "b.txt");
    downloaded->setDiskVersion(1);
    dao->save();
    put("Work/a.txt", "a");

    // Synced file, folder unknown: the folder is fetched and the entry handled again.
    startBatch({entry("e1", "document-added-to-folder", {{"document-id", "d1"}, {"folder", "p1"}, {"collection", "c1"}})});
    ASSERT_TRUE(mainQueue->runUntil([&] { return heldRequests(kAcme).size() == 1; }, 5));
    auto fetch = heldRequests(kAcme).front();
    auto plans = folder("p1", "Plans", work);
    dao->save();
    fs::create_directories(onDrive("Work/Plans"));
    fetch->successCompletionBlock()(UserInfo{});
    ASSERT_TRUE(mainQueue->runUntil([&] { return !busy(); }, 5));
    EXPECT_TRUE(fs::exists(onDrive("Work/Plans/a.txt")));
    EXPECT_TRUE(placed->timelineMoved());
    dropHeld();

    // Downloaded content, folder unknown: fetched; a failed fetch ends without another pass.
    startBatch({entry("e2", "document-added-to-folder", {{"document-id", "d2"}, {"folder", "p8"}, {"collection", "c1"}})});
    ASSERT_TRUE(mainQueue->runUntil([&] { return heldRequests(kAcme).size() == 1; }, 5));
    heldRequests(kAcme).front()->failureCompletionBlock()(std::nullopt);
    ASSERT_TRUE(mainQueue->runUntil([&] { return !busy(); }, 5));
    EXPECT_TRUE(downloaded->files().empty());
    dropHeld();

    // Unknown document, known folder: fetched, and the handler waits for that document alone.
    startBatch({entry("e3", "document-added-to-folder", {{"document-id", "d3"}, {"folder", "p1"}, {"collection", "c1"}})});
    ASSERT_TRUE(mainQueue->runUntil([&] { return heldDocumentFetches().size() == 1; }, 5));
    documentFetched("d4");
    mainQueue->runUntil([] { return false; }, 0.2);
    EXPECT_TRUE(busy());
    documentFetched("d3", false);
    ASSERT_TRUE(mainQueue->runUntil([&] { return !busy(); }, 5));
    (void)plans;
}

TEST_F(DocumentHandlersTest, MovedToFolderFollowsItsBranches)
{
    auto work = collection("c1", "Work");
    work->setDesiredSyncStatus(DesiredSyncStatusSynced);
    auto from = folder("p1", "From", work);
    auto to = folder("p2", "To", work);
    auto home = collection("c2", "Home");
    auto shelf = folder("p3", "Shelf", home);
    auto keptHere = folder("p4", "Kept", home);
    keptHere->setDesiredSyncStatus(DesiredSyncStatusSynced);

    auto onDriveDoc = document("d1", "a.txt");
    auto onDriveFile = file("f1", "a.txt", onDriveDoc, from);
    auto syncedDoc = document("d2", "b.txt");
    auto syncedFile = file("f2", "b.txt", syncedDoc, keptHere);
    auto rootDoc = document("d3", "c.txt");
    auto rootFile = file("f3", "c.txt", rootDoc, home);
    auto unsyncedDoc = document("d4", "d.txt");
    file("f4", "d.txt", unsyncedDoc, shelf);
    auto missing = document("d5", "e.txt");
    dao->save();
    put("Work/From/a.txt", "a");
    put("Work/To/x.txt", "x");

    ASSERT_TRUE(applyWithFetchedFoldersGone(kAcme, {entry("e1", "document-moved-to-folder",
                 {{"document-id", "d1"}, {"source-folder", "p1"}, {"target-folder", "p2"}, {"collection", "c1"}}),
           entry("e2", "document-moved-to-folder",
                 {{"document-id", "d2"}, {"source-folder", "p4"}, {"target-folder", "p3"}, {"collection", "c2"}}),
           entry("e3", "document-moved-to-folder",
                 {{"document-id", "d3"}, {"source-folder", "p9"}, {"target-folder", "p3"}, {"collection", "c2"}}),
           entry("e4", "document-moved-to-folder",
                 {{"document-id", "d4"}, {"source-folder", "p3"}, {"target-folder", "p9"}, {"collection", "c2"}}),
           entry("e5", "document-moved-to-folder",
                 {{"document-id", "d5"}, {"source-folder", "p3"}, {"target-folder", "p9"}, {"collection", "c2"}}),
           entry("e6", "document-moved-to-folder",
                 {{"document-id", "d1"}, {"source-folder", "p1"}, {"target-folder", "p2"}, {"collection", "c1"}})}));

    // Between two visible folders: on the drive under its name, once.
    EXPECT_TRUE(fs::exists(onDrive("Work/To/a.txt")));
    EXPECT_TRUE(onDriveFile->timelineMoved());
    // Out of a kept folder into one neither synced nor mixed: stays chosen for offline use.
    EXPECT_EQ(syncedFile->parent(), shelf);
    EXPECT_EQ(syncedFile->desiredSyncStatus(), DesiredSyncStatusSynced);
    // Source folder unknown, the file at the collection's top: the mirror alone, no source path.
    EXPECT_EQ(rootFile->parent(), shelf);
    EXPECT_EQ(recorded("workspace.refreshPaths " + shelf->fullPath()).size(), 2u) << "this move and the record dropped from it";
    // Target unknown and gone on the service (404 to its fetch): a file not synced leaves the
    // mirror; no file ends the handler.
    EXPECT_FALSE(dao->file().findByID("f4"));
    EXPECT_TRUE(missing->files().empty());
    EXPECT_TRUE(heldRequests(kAcme).empty());

    // A same-named file in the target is never replaced: the move fails, its marker is cleared
    // (the user's next move of the file is not taken for an echo) and both keep their bytes.
    auto clash = document("d6", "x.txt");
    auto clashFile = file("f6", "x.txt", clash, from);
    dao->save();
    put("Work/From/x.txt", "mine");
    apply({entry("e9", "document-moved-to-folder",
                  {{"document-id", "d6"}, {"source-folder", "p1"}, {"target-folder", "p2"}, {"collection", "c1"}})});
    EXPECT_FALSE(clashFile->timelineMoved());
    EXPECT_EQ(clashFile->parent(), from);
    EXPECT_EQ(read(onDrive("Work/From/x.txt")), "mine");
    EXPECT_EQ(read(onDrive("Work/To/x.txt")), "x");

    // No file in the collection, target known: the document is fetched, not awaited.
    apply({entry("e7", "document-moved-to-folder",
                  {{"document-id", "d7"}, {"source-folder", "p1"}, {"target-folder", "p2"}, {"collection", "c1"}})});
    ASSERT_EQ(heldDocumentFetches().size(), 1u);
    dropHeld();

    // Target unknown, synced file: the folder is fetched and the entry handled again.
    startBatch({entry("e8", "document-moved-to-folder",
                      {{"document-id", "d2"}, {"source-folder", "p3"}, {"target-folder", "p5"}, {"collection", "c2"}})});
    ASSERT_TRUE(mainQueue->runUntil([&] { return heldRequests(kAcme).size() == 1; }, 5));
    auto fetched = folder("p5", "Fetched", home);
    dao->save();
    heldRequests(kAcme).front()->successCompletionBlock()(UserInfo{});
    ASSERT_TRUE(mainQueue->runUntil([&] { return !busy(); }, 5));
    EXPECT_EQ(syncedFile->parent(), fetched);
}

TEST_F(DocumentHandlersTest, RemovedFromFolderAndCollection)
{
    auto work = collection("c1", "Work");
    work->setDesiredSyncStatus(DesiredSyncStatusSynced);
    work->setFilename("Work (id c1)");  // the drive name differs from the collection's name
    auto plans = folder("p1", "Plans", work);
    auto hidden = collection("c2", "Hidden");
    auto hiddenFolder = folder("p2", "Inside", hidden);
    auto doc = document("d1", "a.txt");
    auto inFolder = file("f1", "a.txt", doc, plans);
    file("x1", "a.txt", document("x", "a.txt"), work);
    auto quiet = document("d2", "b.txt");
    auto quietFile = file("f2", "b.txt", quiet, hiddenFolder);
    auto atRoot = document("d3", "c.txt");
    file("f3", "c.txt", atRoot, work);
    auto gone = document("d4", "d.txt");
    file("f4", "d.txt", gone, hidden);
    auto mine = document("d5", "e.txt");
    file("f5", "e.txt", mine, work);
    auto theirs = document("d6", "f.txt");
    file("f6", "f.txt", theirs, plans);
    dao->save();
    put("Work (id c1)/Plans/a.txt", "a");
    put("Work (id c1)/a.txt", "keep");
    put("Work (id c1)/e.txt", "e");
    put("Work (id c1)/Plans/f.txt", "f");
    drive->setDeleteRequests({"f5"});

    apply({entry("e1", "document-removed-from-folder", {{"document-id", "d1"}, {"folder", "p1"}, {"collection", "c1"}}),
           entry("e2", "document-removed-from-folder", {{"document-id", "d2"}, {"folder", "p2"}, {"collection", "c2"}}),
           entry("e3", "document-removed-from-folder", {{"document-id", "d3"}, {"folder", "p1"}, {"collection", "c1"}}),
           entry("e4", "document-removed-from-collection", {{"document-id", "d4"}, {"collection", "c2"}}),
           entry("e5", "document-removed-from-collection", {{"document-id", "d5"}, {"collection", "c1"}}),
           entry("e6", "document-removed-from-collection", {{"document-id", "d6"}, {"collection", "c1"}}),
           entry("e7", "document-removed-from-collection", {{"document-id", "d9"}, {"collection", "c1"}})});

    // Visible: into the collection's own drive folder, unique there; the other file keeps its bytes.
    EXPECT_TRUE(inFolder->timelineMoved());
    EXPECT_FALSE(fs::exists(onDrive("Work (id c1)/Plans/a.txt")));
    EXPECT_EQ(namesIn(onDrive("Work (id c1)")).size(), 4u) << "Plans, a.txt, e.txt and the moved file";
    EXPECT_EQ(read(onDrive("Work (id c1)/a.txt")), "keep");
    EXPECT_FALSE(fs::exists(onDrive("Work")));
    // Invisible: the mirror alone.
    EXPECT_EQ(quietFile->parent(), hidden);
    EXPECT_EQ(atRoot->files()[0]->parent(), work);
    // From the collection: invisible record deleted; one the user deletes already goes from the
    // mirror with its content; a visible one leaves the drive as an echo (and, without a drive
    // handler here to take its record, the mirror once the echo has ended).
    EXPECT_FALSE(dao->file().findByID("f4"));
    EXPECT_TRUE(mine->files().empty());
    EXPECT_TRUE(fs::exists(onDrive("Work (id c1)/e.txt")));
    EXPECT_EQ(recorded("sync.deleteDocumentsData"), std::vector<std::string>{"sync.deleteDocumentsData d5"});
    EXPECT_FALSE(fs::exists(onDrive("Work (id c1)/Plans/f.txt")));
    EXPECT_FALSE(dao->file().findByID("f6"));
    EXPECT_TRUE(heldRequests(kAcme).empty());
}

TEST_F(DocumentHandlersTest, RenamedRenamesEachVisibleFileInPlaceAndMovesTheContent)
{
    drive->setCloudViewEnabled(true);
    auto work = collection("c1", "Work");
    work->setDesiredSyncStatus(DesiredSyncStatusSynced);
    auto home = collection("c2", "Home");
    auto doc = document("d1", "old.txt", 3);
    doc->setDiskVersion(3);
    auto synced = file("f1", "old.txt", doc, work);
    file("x1", "new:name.txt", document("x", "new:name.txt"), work);  // the new name is taken here
    auto placeholder = file("f2", "old.txt.quorvia", doc, home);
    auto plain = document("d2", "plain.txt", 7);
    dao->save();
    put("Work/old.txt", "content");
    put("Home/old.txt.quorvia", "");
    const auto data = registry->context()->downloadDirectoryURL();
    ASSERT_TRUE(data);
    fs::create_directories(*data / "d1" / "3");
    std::ofstream(*data / "d1" / "3" / "d1") << "content";

    apply({entry("e1", "document-renamed", {{"document-id", "d1"}, {"filename", "new/name.txt"}, {"version", 4}}),
           entry("e2", "document-renamed", {{"document-id", "d2"}, {"filename", "plain.txt"}, {"version", 8}}),
           entry("e3", "document-renamed", {{"document-id", "d9"}, {"filename", "x.txt"}, {"version", 8}})});

    EXPECT_EQ(doc->name(), "new:name.txt");
    // Each visible file is renamed within its own folder, unique among its siblings; the
    // placeholder keeps the cloud extension.
    EXPECT_TRUE(synced->timelineRenamed());
    const auto renamed = fs::directory_iterator(onDrive("Work"));
    std::set<std::string> workNames;
    for (const auto& item : fs::directory_iterator(onDrive("Work")))
        workNames.insert(item.path().filename().string());
    EXPECT_EQ(workNames.size(), 1u);
    EXPECT_TRUE(workNames.begin()->starts_with("new:name")) << *workNames.begin();
    EXPECT_NE(*workNames.begin(), "new:name.txt");
    EXPECT_TRUE(fs::exists(onDrive("Home/new:name.txt.quorvia")));
    (void)renamed;
    // The content moved to the new version's folder: no download.
    EXPECT_EQ(doc->version(), 4);
    EXPECT_EQ(doc->diskVersion(), 4);
    EXPECT_TRUE(fs::exists(*data / "d1" / "4" / "d1"));
    EXPECT_TRUE(recorded("fileTransfer.download").empty());
    // Same name: nothing; unknown document: nothing.
    EXPECT_EQ(plain->version(), 7);
    EXPECT_TRUE(heldRequests(kAcme).empty());
}

// A rename numbered two above the content the drive holds has someone's version before it: the
// name moves, the content is not taken for that version's and is fetched instead.
TEST_F(DocumentHandlersTest, RenamedOverAnUnseenVersionFetchesItsContent)
{
    auto work = collection("c1", "Work");
    work->setDesiredSyncStatus(DesiredSyncStatusSynced);
    auto doc = document("d1", "old.txt", 3);
    doc->setDiskVersion(3);
    doc->setBase(3, std::string("old-md5"));
    file("f1", "old.txt", doc, work);
    dao->save();
    put("Work/old.txt", "content");
    const auto data = *registry->context()->downloadDirectoryURL();
    fs::create_directories(data / "d1" / "3");
    std::ofstream(data / "d1" / "3" / "d1") << "content";

    apply({entry("e1", "document-renamed", {{"document-id", "d1"}, {"filename", "new.txt"}, {"version", 5}})});
    EXPECT_EQ(doc->name(), "new.txt");
    EXPECT_TRUE(fs::exists(onDrive("Work/new.txt")));
    EXPECT_EQ(doc->version(), 3);
    EXPECT_EQ(doc->diskVersion(), 3);
    EXPECT_EQ(doc->baseVersion(), 3);
    EXPECT_TRUE(fs::exists(data / "d1" / "3" / "d1"));
    EXPECT_EQ(heldDocumentFetches().size(), 1u);

    // Right after the content it holds: a rename only, and the base follows with its digest.
    dropHeld();
    apply({entry("e2", "document-renamed", {{"document-id", "d1"}, {"filename", "newer.txt"}, {"version", 4}})});
    EXPECT_EQ(doc->version(), 4);
    EXPECT_EQ(doc->diskVersion(), 4);
    EXPECT_EQ(doc->baseVersion(), 4);
    EXPECT_EQ(doc->baseHash(), "old-md5");
    EXPECT_TRUE(heldDocumentFetches().empty());
}

TEST_F(DocumentHandlersTest, RenamedKeepsVersionWithoutSyncedFileOrReadableVersion)
{
    auto hidden = collection("c1", "Hidden");
    auto doc = document("d1", "old.txt", 3);
    auto record = file("f1", "old.txt.quorvia", doc, hidden);
    file("x1", "new.txt.quorvia", document("x", "new.txt"), hidden);
    auto doc2 = document("d2", "two.txt", 5);
    doc2->setDiskVersion(5);
    file("f2", "two.txt", doc2, collection("c2", "Kept"))->setDesiredSyncStatus(DesiredSyncStatusSynced);
    dao->save();

    apply({entry("e1", "document-renamed", {{"document-id", "d1"}, {"filename", "new.txt"}, {"version", 4}}),
           entry("e2", "document-renamed", {{"document-id", "d2"}, {"filename", "three.txt"}, {"version", "x"}})});
    EXPECT_EQ(doc->version(), 3);
    EXPECT_EQ(doc->name(), "new.txt");
    // Not shown: its name is set in the mirror, unique and as a placeholder.
    EXPECT_TRUE(record->filename().ends_with(".quorvia"));
    EXPECT_TRUE(record->filename().starts_with("new")) << record->filename();
    EXPECT_NE(record->filename(), "new.txt.quorvia");
    EXPECT_FALSE(record->timelineRenamed());
    EXPECT_EQ(doc2->name(), "three.txt");
    EXPECT_EQ(doc2->version(), 5);
    EXPECT_EQ(doc2->diskVersion(), 5);
}

TEST_F(DocumentHandlersTest, RenamedInConflictChangesOnlyTheRemoteSide)
{
    auto work = collection("c1", "Work");
    work->setDesiredSyncStatus(DesiredSyncStatusSynced);
    auto plans = folder("p1", "Plans", work);
    auto doc = document("d1", "mine.txt", 3);
    doc->setRemoteConflictVersion(4);
    doc->setRemoteConflictFilename("theirs.txt");
    file("f1", "mine.txt", doc, work);
    file("f2", "mine.txt", doc, plans);
    dao->save();
    const auto data = *registry->context()->downloadDirectoryURL();
    fs::create_directories(data / "d1" / "4");
    std::ofstream(data / "d1" / "4" / "d1") << "remote";

    apply({entry("e1", "document-renamed", {{"document-id", "d1"}, {"filename", "renamed.txt"}, {"version", 5}})});
    EXPECT_EQ(doc->name(), "mine.txt");
    EXPECT_EQ(doc->remoteConflictFilename(), "renamed.txt");
    EXPECT_EQ(doc->remoteConflictVersion(), 5);
    EXPECT_TRUE(fs::exists(data / "d1" / "5" / "d1"));
    EXPECT_EQ(recorded("conflicts.resetFusePaths").size(), 1u);
    EXPECT_EQ(recorded("workspace.refreshPaths"),
              std::vector<std::string>{"workspace.refreshPaths " + onDrive("Work").string() + "," + onDrive("Work/Plans").string()});
}

TEST_F(DocumentHandlersTest, NewVersionConflictsOnlyWithALocalChangeOnItsWay)
{
    auto work = collection("c1", "Work");
    work->setDesiredSyncStatus(DesiredSyncStatusSynced);
    auto plans = folder("p1", "Plans", work);
    // Failed: an upload of the document failed for good, its bytes still unsent.
    enum class Pending { Execution, Unanalysed, Failed, None };
    struct Row {
        Pending pending;
        std::int64_t version;  // the document's is 5
        bool conflict;
        bool fetched;
        // The local bytes' folder, 5 (none: no bytes on disk) and the downloaded version: a file
        // written again counts its bytes as 5 over a downloaded 4.
        bool localBytes = false;
        std::int64_t disk = 5;
        std::int64_t localAfter = 5;  // the number the local bytes have afterwards
    };
    // A version not newer than the one the local bytes build on is never a conflict: the echo
    // of the user's own upload, or an older entry.
    const std::vector<Row> rows = {
        {Pending::Execution, 6, true, false},  {Pending::Execution, 5, false, false}, {Pending::Execution, 4, false, false},
        {Pending::Unanalysed, 6, true, false}, {Pending::Unanalysed, 5, false, false}, {Pending::None, 6, false, true},
        {Pending::None, 5, false, false},
        // The server's version has the number of the local bytes: they move above it.
        {Pending::Execution, 5, true, false, true, 4, 6},       {Pending::Execution, 5, false, false, true, 5, 5},
        {Pending::Unanalysed, 5, true, false, true, 4, 6},      {Pending::Execution, 6, true, false, true, 4, 5},
        {Pending::Failed, 6, true, false},                       {Pending::Failed, 5, false, false},
    };
    const auto data = *registry->context()->downloadDirectoryURL();
    int index = 0;
    for (const auto& row : rows) {
        const auto id = std::to_string(++index);
        auto doc = document("d" + id, "a" + id + ".txt", 5);
        doc->setDiskVersion(row.disk);
        if (row.localBytes) {
            fs::create_directories(data / ("d" + id) / "5");
            std::ofstream(data / ("d" + id) / "5" / ("d" + id)) << "local bytes";
        }
        file("f" + id, "a" + id + ".txt", doc, work)->setTransferFailed(row.pending == Pending::Failed);
        file("g" + id, "a" + id + ".txt", doc, plans);
        dao->save();
        drive->setUploadsInExecution(row.pending == Pending::Execution ? std::set<std::string>{"f" + id} : std::set<std::string>{});
        drive->setUnanalysedChanges(row.pending == Pending::Unanalysed ? std::set<std::string>{"g" + id} : std::set<std::string>{});
        recorder->clear();

        apply({entry("e" + id, index % 2 ? "document-new-version-uploaded" : "document-reverted",
                     {{"document-id", "d" + id}, {"version", row.version}, {"filename", "theirs.txt"}})});
        EXPECT_EQ(doc->hasConflict(), row.conflict) << id;
        EXPECT_EQ(heldDocumentFetches().size(), row.fetched ? 1u : 0u) << id;
        if (row.conflict) {
            EXPECT_EQ(doc->remoteConflictVersion(), row.version);
            EXPECT_EQ(doc->remoteConflictFilename(), "theirs.txt");
            EXPECT_TRUE(doc->remoteConflictDate());
            EXPECT_EQ(doc->version(), row.localAfter) << "the local side stays";
            if (row.localBytes) {
                const auto local = data / ("d" + id) / std::to_string(row.localAfter) / ("d" + id);
                std::ifstream bytes(local);
                EXPECT_EQ(std::string(std::istreambuf_iterator<char>(bytes), {}), "local bytes") << id;
                EXPECT_NE(doc->conflictDataFileURL(), doc->dataFileURL()) << id;
            }
            EXPECT_EQ(recorded("conflicts.register").size(), 2u) << id;
            EXPECT_EQ(recorded("fileTransfer.download"), std::vector<std::string>{"fileTransfer.download d" + id});
            EXPECT_EQ(recorded("fileTransfer.cancelTransfersFor").size(), row.pending == Pending::Execution ? 1u : 0u) << id;
        } else {
            EXPECT_TRUE(recorded("fileTransfer").empty()) << id;
        }
        dropHeld();
    }

    // Already in conflict: a further version replaces the remote side, with nothing pending.
    drive->setUploadsInExecution({});
    drive->setUnanalysedChanges({});
    auto conflicted = dao->document().findByID("d1");
    recorder->clear();
    apply({entry("e9", "document-new-version-uploaded", {{"document-id", "d1"}, {"version", 8}, {"filename", "later.txt"}})});
    EXPECT_EQ(conflicted->remoteConflictVersion(), 8);
    EXPECT_EQ(recorded("fileTransfer.download"), std::vector<std::string>{"fileTransfer.download d1"});
}

TEST_F(DocumentHandlersTest, LocksAreSharedPerKindAndRestoreWaitsForItsDocument)
{
    auto a = document("d1", "a.txt");
    auto b = document("d2", "b.txt");
    dao->save();
    auto lockEntry = [](const std::string& id, const std::string& type, const std::string& doc, const std::string& kind) {
        auto e = entry(id, type, {{"document-id", doc}, {"lock", kind}});
        e["creator"] = "u-" + id;
        return e;
    };
    // Entries of one type for one document are duplicates within a batch: one per batch here.
    apply({lockEntry("e1", "document-lock-added", "d1", "create-new-version")});
    apply({lockEntry("e2", "document-lock-added", "d1", "other"), lockEntry("e3", "document-lock-added", "d2", "create-new-version"),
           lockEntry("e4", "document-lock-added", "d9", "create-new-version"),
           lockEntry("e5", "document-lock-removed", "d9", "create-new-version")});
    EXPECT_EQ(a->locks().size(), 2u);
    EXPECT_EQ(a->lockedBy(), "u-e2");
    EXPECT_TRUE(a->hasForbiddenCreateNewVersionLock());
    EXPECT_EQ(dao->lock().findAll().size(), 2u) << "one record per kind";

    apply({lockEntry("e6", "document-lock-removed", "d1", "other")});
    EXPECT_EQ(a->locks().size(), 1u);
    EXPECT_EQ(a->lockedBy(), "u-e2");
    apply({lockEntry("e7", "document-lock-removed", "d1", "create-new-version"), entry("e8", "document-ownership-changed", {{"document-id", "d2"}})});
    EXPECT_TRUE(a->locks().empty());
    EXPECT_FALSE(a->lockedBy());
    EXPECT_EQ(b->lockedBy(), "u-e3");

    // Restored: fetched, and the handler ends on its own document's notification only.
    startBatch({entry("e9", "document-restored-from-trash", {{"document-id", "d5"}})});
    ASSERT_TRUE(mainQueue->runUntil([&] { return heldDocumentFetches().size() == 1; }, 5));
    documentFetched("d6");
    mainQueue->runUntil([] { return false; }, 0.2);
    EXPECT_TRUE(busy());
    documentFetched("d5");
    ASSERT_TRUE(mainQueue->runUntil([&] { return !busy(); }, 5));
}

TEST_F(DocumentHandlersTest, BatchAppliedTwiceChangesNothingTheSecondTime)
{
    auto hidden = collection("c1", "Hidden");
    auto inner = folder("p1", "Inner", hidden);
    auto other = folder("p2", "Other", hidden);
    auto doc = document("d1", "a.txt");
    auto record = file("f1", "a.txt.quorvia", doc, hidden);
    auto doc2 = document("d2", "b.txt");
    file("f2", "b.txt.quorvia", doc2, inner);
    dao->save();
    const std::vector<TimelineEntry> batch = {
        entry("e1", "document-added-to-folder", {{"document-id", "d1"}, {"folder", "p1"}, {"collection", "c1"}}),
        entry("e2", "document-renamed", {{"document-id", "d1"}, {"filename", "c.txt"}, {"version", 2}}),
        entry("e3", "document-moved-to-folder", {{"document-id", "d2"}, {"source-folder", "p1"}, {"target-folder", "p2"}, {"collection", "c1"}}),
        entry("e4", "document-lock-added", {{"document-id", "d2"}, {"lock", "create-new-version"}}),
        entry("e5", "document-added-to-collection", {{"document-id", "d2"}, {"collection", "c1"}}),
    };
    apply(batch);
    EXPECT_EQ(record->parent(), inner);
    EXPECT_EQ(doc->name(), "c.txt");
    EXPECT_EQ(doc2->files()[0]->parent(), other);
    const auto names = [&] {
        std::vector<std::string> all;
        for (const auto& f : dao->file().findAll())
            all.push_back(f->entityID() + "=" + f->relativePath());
        std::sort(all.begin(), all.end());
        return all;
    };
    const auto before = names();
    recorder->clear();
    apply(batch);
    EXPECT_EQ(names(), before);
    EXPECT_TRUE(recorded("workspace").empty());
    EXPECT_TRUE(recorded("fileTransfer").empty());
    EXPECT_TRUE(heldRequests(kAcme).empty());
}


// A document holding bytes the service has not got, or a folder holding one, leaves the
// person's view on the service's word; each row is one exit.
struct OutOfViewExit {
    const char* name;
    // Whether the file stays where the person left it (to go up as a new document) rather
    // than being set aside in the kept-files folder.
    bool staysInPlace;
    TimelineEntry (*entry)();
};

class OutOfViewExitsTest : public DocumentHandlersTest, public ::testing::WithParamInterface<OutOfViewExit> {
public:
    void SetUp() override
    {
        DocumentHandlersTest::SetUp();
        ServiceRegistry::shared().uiNotificationManager()->setKeptDelivery(
            [this](const QVUINotificationManager::KeptWork& notice) { told.push_back(notice); });
    }
    void TearDown() override
    {
        ServiceRegistry::shared().uiNotificationManager()->setKeptDelivery(nullptr);
        DocumentHandlersTest::TearDown();
    }
    // The bytes of the document's current version, marked as not yet sent.
    void unsent(const std::shared_ptr<DBDocument>& doc, const std::string& bytes)
    {
        fs::create_directories(doc->dataFileURL()->parent_path());
        std::ofstream(*doc->dataFileURL()) << bytes;
        ASSERT_TRUE(UnsentContentMark::write(*doc->dataDirectoryURL()));
    }
    std::vector<fs::path> keptFilesHolding(const std::string& bytes)
    {
        std::vector<fs::path> found;
        std::error_code error;
        const auto top = ServiceRegistry::shared().context()->keptFilesDirectory();
        for (fs::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file() && read(it->path()) == bytes)
                found.push_back(it->path());
        return found;
    }
    std::vector<QVUINotificationManager::KeptWork> told;
};

TEST_P(OutOfViewExitsTest, UnsentBytesStayWhereThePersonFindsThemAndAreToldOnce)
{
    auto home = collection("c2", "Home");
    auto shelf = folder("p3", "Shelf", home);
    auto edited = document("d1", "notes.txt");
    auto placed = file("f1", "notes.txt", edited, shelf);
    dao->save();
    unsent(edited, "my unsent words");

    // A target this client does not hold is fetched; here the service says it is gone.
    ASSERT_TRUE(applyWithFetchedFoldersGone(kAcme, {GetParam().entry()}));

    if (GetParam().staysInPlace) {
        // Still where the person left it, now a file of its own that goes up as a new document.
        ASSERT_TRUE(dao->file().findByID("f1")) << "the record of the edited file is gone";
        EXPECT_EQ(placed->parent(), shelf);
        EXPECT_FALSE(placed->document());
        const auto downloads = *ServiceRegistry::shared().context()->downloadDirectoryURL();
        EXPECT_EQ(read(downloads / "f1" / "1" / "f1"), "my unsent words");
        EXPECT_TRUE(UnsentContentMark::present(downloads / "f1"));
    } else {
        EXPECT_EQ(keptFilesHolding("my unsent words").size(), 1u) << "the bytes are nowhere the person can reach";
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].summary.find("1 file"), std::string::npos) << told[0].summary;
    EXPECT_NE(told[0].body.find("notes.txt"), std::string::npos) << told[0].body;
    EXPECT_FALSE(told[0].folder.empty());
    EXPECT_NE(told[0].body.find(told[0].folder), std::string::npos) << "the body names the folder";
}

// A shown folder erased on the service while two files in it hold work not yet sent (an edited
// document's, and one made on the drive): both stay where they were. The service sends the
// edited document's deletion before the folder's; each fetched batch tells the person once,
// naming each file once, as staying, none as kept elsewhere.
struct FolderErase {
    const char* name;
    std::vector<std::vector<const char*>> batches;  // the entries' types, batch by batch
    std::vector<std::vector<const char*>> named;    // the files each notice names, notice by notice
};

class FolderEraseTest : public DocumentHandlersTest, public ::testing::WithParamInterface<FolderErase> {};

TEST_P(FolderEraseTest, EachBatchTellsOnceNamingEachFileThatStays)
{
    std::vector<QVUINotificationManager::KeptWork> told;
    std::vector<std::string> plain;
    auto notices = ServiceRegistry::shared().uiNotificationManager();
    notices->setKeptDelivery([&](const QVUINotificationManager::KeptWork& notice) { told.push_back(notice); });
    notices->setDelivery([&](const std::string& text) { plain.push_back(text); });
    auto work = collection("c1", "Work");
    work->setDesiredSyncStatus(DesiredSyncStatusSynced);
    auto plans = folder("p1", "Plans", work);
    auto edited = document("d1", "notes.txt");
    file("f1", "notes.txt", edited, plans);
    auto made = file("f2", "draft.txt", nullptr, plans);
    dao->save();
    fs::create_directories(edited->dataFileURL()->parent_path());
    std::ofstream(*edited->dataFileURL()) << "my unsent words";
    ASSERT_TRUE(UnsentContentMark::write(*edited->dataDirectoryURL()));
    put("Work/Plans/notes.txt", "my unsent words");
    put("Work/Plans/draft.txt", "made here");

    int id = 0;
    for (const auto& types : GetParam().batches) {
        std::vector<TimelineEntry> entries;
        for (const std::string type : types)
            entries.push_back(type == "document-deleted" ? entry("e" + std::to_string(++id), type, {{"document-id", "d1"}})
                                                         : entry("e" + std::to_string(++id), type, {{"folder", "p1"}}));
        apply(entries);
    }

    EXPECT_EQ(read(onDrive("Work/Plans/draft.txt")), "made here");
    EXPECT_TRUE(dao->file().findByID("f1")) << "the edited file left the drive";
    EXPECT_EQ(made->parent(), plans);
    EXPECT_TRUE(plain.empty()) << plain.front();
    ASSERT_EQ(told.size(), GetParam().named.size());
    for (std::size_t i = 0; i < told.size(); ++i) {
        const auto& names = GetParam().named[i];
        EXPECT_EQ(told[i].summary, names.size() == 1 ? "1 file with changes not yet sent stays on the drive"
                                                     : "2 files with changes not yet sent stay on the drive");
        for (const char* name : names) {
            const auto at = told[i].body.find(name);
            ASSERT_NE(at, std::string::npos) << name << " not named: " << told[i].body;
            EXPECT_EQ(told[i].body.find(name, at + 1), std::string::npos) << name << " named twice: " << told[i].body;
        }
        EXPECT_NE(told[i].body.find(names.size() == 1 ? "goes up as a new document" : "go up as new documents"), std::string::npos)
            << told[i].body;
        EXPECT_EQ(told[i].body.find("kept in"), std::string::npos) << "nothing went to the kept folder: " << told[i].body;
    }

    // No notification server took the last notice: a window tells it, naming both files.
    notices->setKeptDelivery(nullptr);
    notices->setDelivery(nullptr);
    ASSERT_TRUE(told.back().answered);
    told.back().answered(false);
    auto alerts = std::dynamic_pointer_cast<ScriptedAlertPresenter>(ServiceRegistry::shared().alertPresenter());
    ASSERT_TRUE(alerts);
    const auto shown = alerts->presented();
    ASSERT_FALSE(shown.empty());
    for (const char* name : {"notes.txt", "draft.txt"})
        EXPECT_NE(shown.back().message.find(name), std::string::npos) << name << " not named: " << shown.back().message;
}

const FolderErase kFolderErases[] = {
    {"TheFolderAlone", {{"folder-deleted"}}, {{"notes.txt", "draft.txt"}}},
    {"DocumentThenFolderInOneBatch", {{"document-deleted", "folder-deleted"}}, {{"notes.txt", "draft.txt"}}},
    {"DocumentThenFolderInTwoBatches", {{"document-deleted"}, {"folder-deleted"}}, {{"notes.txt"}, {"notes.txt", "draft.txt"}}},
};

INSTANTIATE_TEST_SUITE_P(Erases, FolderEraseTest, ::testing::ValuesIn(kFolderErases),
                         [](const ::testing::TestParamInfo<FolderErase>& info) { return std::string(info.param.name); });

const OutOfViewExit kOutOfViewExits[] = {
    {"AddedToAFolderNotHeldHere", true,
     [] {
         return DocumentHandlersTest::entry("e1", "document-added-to-folder",
                                            {{"document-id", "d1"}, {"folder", "p9"}, {"collection", "c2"}});
     }},
    {"MovedToAFolderNotHeldHere", true,
     [] {
         return DocumentHandlersTest::entry(
             "e1", "document-moved-to-folder",
             {{"document-id", "d1"}, {"source-folder", "p3"}, {"target-folder", "p9"}, {"collection", "c2"}});
     }},
    {"DeletedWhileNotShown", true,
     [] { return DocumentHandlersTest::entry("e1", "document-deleted", {{"document-id", "d1"}}); }},
    {"ItsFolderMovedIntoOneNotHeldHere", false,
     [] { return DocumentHandlersTest::entry("e1", "folder-moved", {{"folder", "p3"}, {"parent", "p8"}, {"collection", "c9"}}); }},
};

INSTANTIATE_TEST_SUITE_P(Exits, OutOfViewExitsTest, ::testing::ValuesIn(kOutOfViewExits),
                         [](const ::testing::TestParamInfo<OutOfViewExit>& info) { return std::string(info.param.name); });

}  // namespace
