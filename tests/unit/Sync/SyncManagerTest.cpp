#include "unit/Sync/SyncFixture.h"

#include "CoreLib/Base/QVUINotificationManager.h"
#include "Platform/Log.h"

namespace quorvia::test {
namespace {

class SyncManagerTest : public SyncFixture {
public:
    // A purged store comes back empty on its next use.
    static bool storeKept() { return TenantManager::forTenant(kAcme)->dao()->collection().findByID("c1") != nullptr; }
};

// A choice made before the tenant's timeline is initialised starts the timeline and goes on
// after the tenant's own first batch; the whole-tenant sync goes first and the containers wait
// one more batch.
TEST_F(SyncManagerTest, ChoicesWaitForTheTimelineAndTheTenantGoesFirst)
{
    timeline(kAcme)->setInitialized(false);
    auto engineering = collection("c1", "Engineering");
    dao->save();

    sync()->syncCollection("c1");
    sync()->syncTenant();
    EXPECT_TRUE(timeline(kAcme)->isObserved());
    EXPECT_EQ(acmeRecord()->syncStatus(), TenantSyncStatusSynced);
    EXPECT_TRUE(held<DPCompound>().empty());
    EXPECT_TRUE(held<DPFolderChildren>().empty());

    batchProcessed(kBeta);
    EXPECT_TRUE(held<DPCompound>().empty()) << "another tenant's batch continues nothing";

    batchProcessed(kAcme);
    EXPECT_EQ(held<DPCompound>().size(), 1u) << "the tenant's roots are fetched first";
    EXPECT_TRUE(held<DPFolderChildren>().empty()) << "the waiting collection waits one more batch";
    EXPECT_EQ(sync()->iFoldersToFetchOnceTimelineIsInitialized(), std::set<std::string>{"c1"});

    batchProcessed(kAcme);
    auto fetches = held<DPFolderChildren>();
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches.front()->rootRequestEntityID(), std::optional<std::string>("c1"));
    EXPECT_TRUE(fetches.front()->deep());
    EXPECT_TRUE(sync()->iFoldersToFetchOnceTimelineIsInitialized().empty());

    // The roots' answer fetches every visible root container.
    answerRootFetch();
    EXPECT_EQ(engineering->currentSyncStatus(), CurrentSyncStatusSyncing);
    EXPECT_EQ(sync()->fetchingFolders(), std::set<std::string>{"c1"});
}

// Folder choices: the refusal, the choice recorded when only an ancestor was synced, and the
// plain fetch without marking.
TEST_F(SyncManagerTest, FolderSyncRecordsTheChoiceAndRefusesWhatIsSynced)
{
    struct Row {
        const char* name;
        bool collectionSynced;
        bool folderChosen;
        bool markAsSynced;
        bool fetches;
        int folderDesired;
        int collectionDesired;
    };
    const Row rows[] = {
        {"not synced, marked", false, false, true, true, DesiredSyncStatusSynced, DesiredSyncStatusMixed},
        {"chosen itself, marked", false, true, true, false, DesiredSyncStatusSynced, DesiredSyncStatusMixed},
        {"synced through its collection", true, false, true, false, DesiredSyncStatusSynced, DesiredSyncStatusSynced},
        {"not marked", false, false, false, true, DesiredSyncStatusUnsynced, DesiredSyncStatusUnsynced},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string c = "c" + std::to_string(++n), f = "f" + std::to_string(n);
        auto top = collection(c, "Collection " + c);
        auto chosen = folder(f, "Folder", top);
        if (row.collectionSynced)
            top->setDesiredSyncStatus(DesiredSyncStatusSynced);
        if (row.folderChosen) {
            top->setDesiredSyncStatus(DesiredSyncStatusMixed);
            chosen->setDesiredSyncStatus(DesiredSyncStatusSynced);
        }
        dao->save();
        sync()->syncFolder(f, row.markAsSynced);
        bool fetched = false;
        for (const auto& fetch : held<DPFolderChildren>())
            fetched = fetched || fetch->rootRequestEntityID() == f;
        EXPECT_EQ(fetched, row.fetches);
        EXPECT_EQ(chosen->desiredSyncStatus(), row.folderDesired);
        EXPECT_EQ(top->desiredSyncStatus(), row.collectionDesired);
    }
}

TEST_F(SyncManagerTest, CollectionThatNeedsOptInIsLeftAlone)
{
    auto optIn = collection("c1", "Opt in");
    optIn->setNeedsOptIn(true);
    dao->save();
    sync()->syncCollection("c1");
    EXPECT_EQ(optIn->desiredSyncStatus(), DesiredSyncStatusUnsynced);
    EXPECT_EQ(optIn->currentSyncStatus(), CurrentSyncStatusUnsynced);
    EXPECT_EQ(acmeRecord()->syncStatus(), TenantSyncStatusUnsynced);
    EXPECT_TRUE(held<DPFolderChildren>().empty());
}

// The documents are searched once, after the last folder fetch of the container has ended.
TEST_F(SyncManagerTest, DocumentsAreSearchedAfterTheLastFolderFetch)
{
    auto top = collection("c1", "Engineering");
    folder("f1", "Specs", top);
    dao->save();
    sync()->syncCollection("c1");
    auto first = held<DPFolderChildren>();
    ASSERT_EQ(first.size(), 1u);

    // The deep fetch queued a level below before the first one ended.
    auto below = std::dynamic_pointer_cast<DPFolderChildren>(provider(kAcme)->retrieveFoldersForParent("f1", true));
    below->setRootRequestEntityID("c1");
    finish(first.front());
    foldersRetrieved("c1");
    EXPECT_TRUE(held<DPDocuments>().empty());

    foldersRetrieved("c-other");
    EXPECT_TRUE(held<DPDocuments>().empty()) << "a container this manager does not fetch";

    finish(below);
    foldersRetrieved("c1");
    auto searches = held<DPDocuments>();
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches.front()->searchFilter().filterCollections.collectionIDs, std::vector<std::string>{"c1"});
    EXPECT_TRUE(searches.front()->searchFilter().filterCollections.deep);
    EXPECT_TRUE(sync()->fetchingFolders().empty());

    foldersRetrieved("c1");
    EXPECT_EQ(held<DPDocuments>().size(), 1u) << "a late notification searches nothing more";
}

// The listings on the way to a chosen container retry "not now". One that ends in a failure, of
// the folder tree or of the document search, is told once; choosing the folder again, or a
// folder below it, fetches it again instead of being refused as already synced.
TEST_F(SyncManagerTest, AFetchThatCouldNotFinishIsToldOnceAndCanBeChosenAgain)
{
    std::vector<std::string> notices;
    registry->uiNotificationManager()->setDelivery([&](const std::string& text) { notices.push_back(text); });
    auto top = collection("c1", "Engineering");
    auto specs = folder("f1", "Specs", top);
    folder("f2", "Drafts", specs);
    dao->save();
    const Error refused{kQVErrorDomain, kQVErrorInvalidState, "refused", {}};
    auto fetchesOf = [&](const std::string& id) {
        std::vector<std::shared_ptr<DPFolderChildren>> found;
        for (const auto& fetch : held<DPFolderChildren>())
            if (fetch->rootRequestEntityID() == id && !fetch->isFinished())
                found.push_back(fetch);
        return found;
    };

    // The folder tree's listing fails for good.
    sync()->syncFolder("f1", true);
    auto fetches = fetchesOf("f1");
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_TRUE(fetches.front()->retriesTransientAnswers());
    finish(fetches.front());
    NotificationCenter::defaultCenter().post(kGetFoldersRetrieveFailNotification,
                                             {{"tenantID", std::string(kAcme)}, {"rootRequestEntityID", std::string("f1")},
                                              {"error", refused}});
    EXPECT_TRUE(sync()->fetchingFolders().empty());
    EXPECT_EQ(sync()->unfinishedContainers(), std::set<std::string>{"f1"});
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices.front().find("\"Specs\" could not be made available offline"), std::string::npos) << notices.front();

    // A folder below it is fetched, not refused as synced through its parent.
    sync()->syncFolder("f2", true);
    EXPECT_EQ(fetchesOf("f2").size(), 1u);

    // Chosen again, the folder is fetched again; this time its document search fails for good.
    sync()->syncFolder("f1", true);
    fetches = fetchesOf("f1");
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_TRUE(sync()->unfinishedContainers().empty());
    finish(fetches.front());
    foldersRetrieved("f1");
    auto searches = held<DPDocuments>();
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_TRUE(searches.front()->retriesTransientAnswers());
    searches.front()->failureCompletionBlock()(refused);
    mainQueue->runUntil([] { return false; }, 0.1);
    EXPECT_EQ(sync()->unfinishedContainers(), std::set<std::string>{"f1"});
    EXPECT_EQ(notices.size(), 2u);
    registry->uiNotificationManager()->setDelivery(nullptr);
}

// A choice whose fetch could not finish is kept in the store: after a restart (a new manager,
// nothing in memory) it is still unfinished, and chosen again it is fetched again instead of
// being refused as already kept.
TEST_F(SyncManagerTest, AChoiceThatCouldNotFinishIsStillUnfinishedAfterARestart)
{
    registry->uiNotificationManager()->setDelivery([](const std::string&) {});
    auto top = collection("c1", "Engineering");
    folder("f1", "Specs", top);
    dao->save();
    sync()->syncFolder("f1", true);
    for (const auto& fetch : held<DPFolderChildren>())
        finish(fetch);
    NotificationCenter::defaultCenter().post(
        kGetFoldersRetrieveFailNotification,
        {{"tenantID", std::string(kAcme)}, {"rootRequestEntityID", std::string("f1")},
         {"error", Error{kQVErrorDomain, kQVErrorInvalidState, "refused", {}}}});
    ASSERT_EQ(sync()->unfinishedContainers(), std::set<std::string>{"f1"});

    TenantManager::forTenant(kAcme)->setSync(std::make_shared<SyncManager>(kAcme));
    EXPECT_EQ(sync()->unfinishedContainers(), std::set<std::string>{"f1"});
    const auto before = held<DPFolderChildren>().size();
    sync()->syncFolder("f1", true);
    EXPECT_EQ(held<DPFolderChildren>().size(), before + 1) << "fetched again";
    EXPECT_TRUE(sync()->unfinishedContainers().empty());
    registry->uiNotificationManager()->setDelivery(nullptr);
}

// Withdrawing one placement of a document keeps its content while another placement is synced.
TEST_F(SyncManagerTest, UnsyncingOnePlacementKeepsContentOfAnotherSyncedOne)
{
    auto top = collection("c1", "Engineering");
    auto kept = folder("f1", "Kept", top);
    auto other = folder("f2", "Other", top);
    top->setDesiredSyncStatus(DesiredSyncStatusMixed);
    kept->setDesiredSyncStatus(DesiredSyncStatusSynced);
    auto twice = document("d1", {kept, other});
    auto content = download(twice);
    auto once = document("d2", {other});
    auto onlyContent = download(once);
    dao->save();

    auto placementInOther = [](const std::shared_ptr<DBDocument>& d, const std::string& folderID) {
        for (const auto& f : d->files())
            if (f->parent()->entityID() == folderID)
                return f;
        return std::shared_ptr<DBFile>();
    };
    sync()->unsyncFile(placementInOther(twice, "f2"));
    mainQueue->runUntil([] { return false; }, 0.5);
    EXPECT_TRUE(std::filesystem::exists(content));
    EXPECT_TRUE(twice->diskVersion().has_value());

    sync()->unsyncFile(placementInOther(once, "f2"));
    EXPECT_TRUE(mainQueue->runUntil([&] { return !std::filesystem::exists(onlyContent); }, 5));
    EXPECT_FALSE(once->diskVersion().has_value());
}

// Withdrawing a tenant's last choice: with the cloud view on the store and timeline stay, off
// they go. Unsync all also withdraws containers chosen one by one, and works the tenant's
// status out again.
TEST_F(SyncManagerTest, WithdrawingTheLastChoicePurgesAsTheCloudViewSays)
{
    for (bool cloudView : {true, false}) {
        SCOPED_TRACE(cloudView ? "cloud view on" : "cloud view off");
        drive->setCloudViewEnabled(cloudView);
        auto store = TenantManager::forTenant(kAcme)->dao();
        auto top = store->collection().insertNew();
        top->setEntityID("c1");
        top->setFilename("Engineering");
        top->setRoot(true);
        top->setDesiredSyncStatus(DesiredSyncStatusSynced);
        store->save();
        dao = store;
        auto d = document("d1", {top});
        auto content = download(d);
        store->save();
        acmeRecord()->setSyncStatus(TenantSyncStatusMixed);
        general->save();
        timeline(kAcme)->startObserving();

        sync()->unsyncTenantIncludingExplicitlySyncedNodes(true);
        EXPECT_EQ(acmeRecord()->syncStatus(), TenantSyncStatusUnsynced);
        EXPECT_FALSE(std::filesystem::exists(content));
        EXPECT_EQ(timeline(kAcme)->isObserved(), cloudView);
        EXPECT_EQ(storeKept(), cloudView);
        if (cloudView) {
            // Left for the next row.
            store->collection().findByID("c1")->managedObjectContext()->deleteObject(store->collection().findByID("c1"));
            store->document().findByID("d1")->managedObjectContext()->deleteObject(store->document().findByID("d1"));
            for (const auto& f : store->file().findAll())
                f->managedObjectContext()->deleteObject(f);
            store->save();
        }
    }
}

// Content with changes not yet on the server survives the withdrawal, and so does the store of
// a tenant with queued commands; both go after a later batch once the changes are sent.
TEST_F(SyncManagerTest, UnsentChangesSurviveTheWithdrawal)
{
    auto top = collection("c1", "Engineering");
    top->setDesiredSyncStatus(DesiredSyncStatusSynced);
    auto edited = document("d1", {top});
    auto editedContent = download(edited);
    auto plain = document("d2", {top});
    auto plainContent = download(plain);
    dao->save();
    acmeRecord()->setSyncStatus(TenantSyncStatusMixed);
    general->save();
    drive->setPendingChanges({kAcme}, {"d1-c1"});

    sync()->unsyncTenantIncludingExplicitlySyncedNodes(true);
    EXPECT_TRUE(std::filesystem::exists(editedContent));
    EXPECT_FALSE(std::filesystem::exists(plainContent));
    EXPECT_TRUE(storeKept());
    EXPECT_TRUE(sync()->purgeDeferred());
    EXPECT_EQ(sync()->deferredRemovals(), std::set<ObjectID>{edited->files().front()->objectID()});

    batchProcessed(kAcme);
    EXPECT_TRUE(std::filesystem::exists(editedContent)) << "still waiting to be sent";

    drive->setPendingChanges({}, {});
    batchProcessed(kAcme);
    EXPECT_TRUE(mainQueue->runUntil([&] { return !std::filesystem::exists(editedContent); }, 5));
    EXPECT_FALSE(storeKept());
    EXPECT_FALSE(timeline(kAcme)->isObserved());
}

// Unsync all with a stuck upload: besides the containers, a document kept offline on its own and
// a file made on the drive are released, so the tenant's downloaded content goes; only the new
// file, whose bytes the service has not got, stays, and a notice names it and says why.
TEST_F(SyncManagerTest, UnsyncAllReleasesATenantHoldingAStuckUploadButItsContent)
{
    std::vector<std::string> notices;
    registry->uiNotificationManager()->setDelivery([&](const std::string& text) { notices.push_back(text); });
    auto top = collection("c1", "Engineering");
    top->setDesiredSyncStatus(DesiredSyncStatusSynced);
    auto inCollection = document("d1", {top});
    auto collectionContent = download(inCollection);
    auto other = folder("f1", "Other", top);
    auto alone = document("d2", {other});
    auto aloneContent = download(alone);
    alone->files().front()->setDesiredSyncStatus(DesiredSyncStatusSynced);
    auto made = dao->file().insertNew();
    made->setEntityID("new-1");
    made->setFilename("stuck.txt");
    made->setParent(other);
    made->setDesiredSyncStatus(DesiredSyncStatusSynced);
    dao->save();
    std::filesystem::create_directories(made->dataFileURL()->parent_path());
    std::ofstream(*made->dataFileURL()) << "not sent yet";
    acmeRecord()->setSyncStatus(TenantSyncStatusMixed);
    general->save();
    drive->setPendingChanges({kAcme}, {"new-1"});

    sync()->unsyncTenantIncludingExplicitlySyncedNodes(true);
    EXPECT_FALSE(std::filesystem::exists(collectionContent));
    EXPECT_FALSE(std::filesystem::exists(aloneContent)) << "kept offline on its own, released too";
    EXPECT_TRUE(std::filesystem::exists(*made->dataFileURL()));
    EXPECT_TRUE(dao->node().findSynced().empty());
    EXPECT_EQ(acmeRecord()->syncStatus(), TenantSyncStatusUnsynced);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices.front(), "\"stuck.txt\" stays on this computer: changes to it have not reached the service yet.");
    registry->uiNotificationManager()->setDelivery(nullptr);
    drive->setPendingChanges({}, {});
}

// Content the keeper protects without a mark on its folder (one side of an open conflict, a
// file refused for good with its bytes in place) stays through a withdrawal, of one placement or
// of the whole tenant, with its disk version; plain content beside it goes.
TEST_F(SyncManagerTest, WithdrawalsKeepWhatTheKeeperProtects)
{
    const struct {
        const char* what;
        std::function<void(DBDocument&)> protect;
    } rows[] = {
        {"in conflict", [](DBDocument& d) { d.setRemoteConflictVersion(2); }},
        {"refused for good", [](DBDocument& d) { d.files().front()->setTransferFailed(true); }},
    };
    for (const bool wholeTenant : {false, true})
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.what) + (wholeTenant ? ", whole tenant" : ", one placement"));
            auto top = collection("c1", "Engineering");
            top->setDesiredSyncStatus(wholeTenant ? DesiredSyncStatusSynced : DesiredSyncStatusMixed);
            auto protectedDocument = document("d1", {top});
            auto protectedContent = download(protectedDocument);
            row.protect(*protectedDocument);
            auto plain = document("d2", {top});
            auto plainContent = download(plain);
            dao->save();
            acmeRecord()->setSyncStatus(TenantSyncStatusMixed);
            general->save();

            if (wholeTenant) {
                sync()->unsyncTenantIncludingExplicitlySyncedNodes(true);
            } else {
                sync()->unsyncFile(protectedDocument->files().front());
                sync()->unsyncFile(plain->files().front());
            }
            EXPECT_TRUE(mainQueue->runUntil([&] { return !std::filesystem::exists(plainContent); }, 5));
            EXPECT_TRUE(std::filesystem::exists(*protectedDocument->dataFileURL()));
            EXPECT_TRUE(protectedDocument->diskVersion().has_value());
            if (wholeTenant) {
                EXPECT_TRUE(storeKept()) << "its records name the content kept";
            }

            // Left for the next row.
            std::filesystem::remove_all(protectedContent);
            for (const auto& f : dao->file().findAll())
                f->managedObjectContext()->deleteObject(f);
            for (const auto& d : dao->document().findAll())
                d->managedObjectContext()->deleteObject(d);
            for (const auto& c : dao->collection().findAll())
                c->managedObjectContext()->deleteObject(c);
            dao->save();
        }
}

TEST_F(SyncManagerTest, DeleteDocumentsDataRemovesOnlyPlainNamesBelowDownloads)
{
    const auto downloads = *registry->context()->downloadDirectoryURL();
    std::filesystem::create_directories(downloads / "unknown-doc");
    std::filesystem::create_directories(root / "outside");
    sync()->deleteDocumentsData({});
    sync()->deleteDocumentsData({"unknown-doc", "../../outside", ".."});
    EXPECT_TRUE(mainQueue->runUntil([&] { return !std::filesystem::exists(downloads / "unknown-doc"); }, 5));
    EXPECT_TRUE(std::filesystem::exists(root / "outside"));
    EXPECT_TRUE(std::filesystem::exists(downloads));
}

TEST_F(SyncManagerTest, SyncingADocumentChoosesEveryPlacementAndDownloadsIt)
{
    auto top = collection("c1", "Engineering");
    auto a = folder("f1", "A", top);
    auto b = folder("f2", "B", top);
    auto d = document("d1", {a, b});
    dao->save();
    sync()->syncFile(d->files().front());
    for (const auto& f : d->files())
        EXPECT_EQ(f->desiredSyncStatus(), DesiredSyncStatusSynced);
    EXPECT_EQ(recorded("fileTransfer.download"), std::vector<std::string>{"fileTransfer.download d1"});
}

}  // namespace
}  // namespace quorvia::test
