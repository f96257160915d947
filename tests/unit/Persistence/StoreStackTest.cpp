#include "CoreLib/Base/QVUINotificationManager.h"
#include "CoreLib/Base/ServiceRegistry.h"
#include "CoreLib/Persistence/ContextChangeMergingObserver.h"
#include "CoreLib/Persistence/ContextStoreAdditions.h"
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBLink.h"
#include "CoreLib/Persistence/DBLock.h"
#include "PersistenceFixture.h"
#include "Platform/SerialQueue.h"

#include <future>

using namespace quorvia;
using namespace quorvia::test;

class StoreStackTest : public TenantStoreFixture {
protected:
    std::shared_ptr<DBFolder> savedFolder(const std::string& id, const std::string& name)
    {
        auto f = dao->folder().insertNew();
        f->setEntityID(id);
        f->setName(name);
        f->setFilename(name);
        EXPECT_TRUE(dao->save());
        return f;
    }

    // Runs `body` on the persistent-store context's queue with its p_ objects, then saves
    // that context to the store file, as the server-answer handlers do.
    void inBackground(const std::function<void()>& body)
    {
        pmoc()->performAndWait([&] {
            body();
            dao->p_folder().saveToPersistentStore();
        });
    }
};

TEST_F(StoreStackTest, RecordsRoundTripThroughTheStoreFile)
{
    open(folder / "tenant-42", false);
    auto collection = dao->collection().insertNew();
    collection->setEntityID("c1");
    collection->setFilename("Projects");
    collection->setRoot(true);
    collection->setNeedsOptIn(true);
    collection->setArchivedDate(Date{1700000000.25});
    auto document = dao->document().insertNew();
    document->setEntityID("d1");
    document->setVersion(3);
    document->setSize(1234567890123);
    auto file = dao->file().insertNew();
    file->setEntityID("file-uuid");
    file->setParent(collection);
    file->setDocument(document);
    auto lock = dao->lock().getExistingOrNew(kLockCreateNewVersion);
    document->addLocksObject(lock);
    auto link = dao->link().insertNew();
    link->setEntityID("l1");
    link->setPassword("hunter2");
    collection->setLink(link);
    ASSERT_TRUE(dao->save());

    open(folder / "tenant-42", false);
    auto c = dao->collection().findByID("c1");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->filename(), "Projects");
    EXPECT_TRUE(c->root());
    EXPECT_TRUE(c->needsOptIn());
    EXPECT_FALSE(c->auditing());
    EXPECT_EQ(c->archivedDate(), Date{1700000000.25});
    EXPECT_EQ(c->type(), NodeTypeCollection);
    EXPECT_EQ(c->link()->password(), "hunter2");
    EXPECT_EQ(c->link()->container(), c);
    auto d = dao->document().findByID("d1");
    EXPECT_EQ(d->version(), 3);
    EXPECT_EQ(d->size(), 1234567890123);
    EXPECT_FALSE(d->diskVersion().has_value());
    EXPECT_FALSE(d->remoteConflictVersion().has_value());
    ASSERT_EQ(d->files().size(), 1u);
    EXPECT_EQ(d->files()[0]->parent(), std::static_pointer_cast<DBIFolder>(c));
    ASSERT_EQ(d->locks().size(), 1u);
    EXPECT_EQ(d->locks()[0]->entityID(), kLockCreateNewVersion);
    EXPECT_EQ(d->locks()[0]->documents(), std::vector<std::shared_ptr<DBDocument>>{d});
    // Fetches on a common base return the records of the sub-entities.
    EXPECT_EQ(dao->node().findAll().size(), 2u);
    EXPECT_EQ(dao->iFolder().findAll().size(), 1u);
    EXPECT_EQ(moc()->tenantID(), "tenant-42");
}

TEST_F(StoreStackTest, DeleteRulesCascadeToWhatBelongsAndNullifyTheRest)
{
    auto collection = dao->collection().insertNew();
    collection->setEntityID("c1");
    auto sub = dao->folder().insertNew();
    sub->setEntityID("f1");
    sub->setParent(collection);
    auto document = dao->document().insertNew();
    document->setEntityID("d1");
    auto link = dao->link().insertNew();
    link->setEntityID("l1");
    document->setLink(link);
    auto lock = dao->lock().getExistingOrNew(kLockCreateNewVersion);
    document->addLocksObject(lock);
    auto inSub = dao->file().insertNew();
    inSub->setEntityID("file-a");
    inSub->setParent(sub);
    inSub->setDocument(document);
    auto elsewhere = dao->file().insertNew();
    elsewhere->setEntityID("file-b");
    elsewhere->setDocument(document);
    ASSERT_TRUE(dao->save());

    // A container takes its whole subtree; the document shown there stays.
    dao->collection().deleteObject(collection, true);
    EXPECT_EQ(dao->node().findByID("f1"), nullptr);
    EXPECT_EQ(dao->node().findByID("file-a"), nullptr);
    EXPECT_TRUE(sub->isInvalidated());
    ASSERT_TRUE(dao->document().findByID("d1"));
    EXPECT_EQ(document->files().size(), 1u);

    // A document takes its appearances and its link; the shared lock kind stays, without it.
    dao->document().deleteObject(document, true);
    EXPECT_EQ(dao->file().findByID("file-b"), nullptr);
    EXPECT_EQ(dao->link().findByID("l1"), nullptr);
    ASSERT_TRUE(dao->lock().findByID(kLockCreateNewVersion));
    EXPECT_TRUE(lock->documents().empty());
    EXPECT_EQ(moc()->registeredObjectCount(), 1u);

    // A link alone leaves its container without a link.
    auto f = dao->folder().insertNew();
    f->setEntityID("f2");
    auto l = dao->link().insertNew();
    l->setEntityID("l2");
    f->setLink(l);
    ASSERT_TRUE(dao->save());
    dao->link().deleteObject(l, true);
    EXPECT_EQ(f->link(), nullptr);
    EXPECT_FALSE(f->hasChanges());
}

// What the opener of a store installs hears a deletion before the record is gone (cascades
// included) and a value change after the record's own hook, from a setter or a merge alike.
TEST_F(StoreStackTest, RecordObserversHearDeletesFirstAndChangesFromSettersAndMerges)
{
    std::vector<std::string> heard;
    auto idOf = [](ManagedObject& record) { return valueToString(record.value("entityID")); };
    moc()->addRecordObserver({
        [&](ManagedObject& record) { heard.push_back("delete " + idOf(record) + (record.isDeleted() ? " late" : "")); },
        [&](ManagedObject& record, const std::string& key) { heard.push_back(idOf(record) + "." + key); },
    });
    auto collection = dao->collection().insertNew();
    collection->setEntityID("c1");
    auto sub = savedFolder("f1", "Old");
    sub->setParent(collection);
    ASSERT_TRUE(dao->save());
    inBackground([&] { dao->p_folder().findByID("f1")->setName("Merged"); });
    drainMainQueue();
    dao->collection().deleteObject(collection, true);

    const std::vector<std::string> expected{"c1.entityID", "f1.entityID", "f1.name", "f1.filename", "f1.parent",
                                            "f1.name", "delete c1", "delete f1"};
    EXPECT_EQ(heard, expected);
}

TEST_F(StoreStackTest, BackgroundSavesReachTheMainContextWhenTheMainQueueRuns)
{
    auto kept = savedFolder("f1", "Old");
    auto doomed = savedFolder("f2", "Doomed");
    inBackground([&] {
        dao->p_folder().findByID("f1")->setName("New");
        dao->p_folder().deleteObject(dao->p_folder().findByID("f2"), false);
        dao->p_folder().insertNew()->setEntityID("f3");
    });
    EXPECT_EQ(kept->name(), "Old");
    drainMainQueue();
    EXPECT_EQ(kept->name(), "New");
    EXPECT_FALSE(kept->hasChanges());
    EXPECT_TRUE(doomed->isInvalidated());
    EXPECT_EQ(dao->folder().findByID("f2"), nullptr);
    EXPECT_TRUE(dao->folder().findByID("f3"));
}

TEST_F(StoreStackTest, MergesArriveInTheOrderOfTheSaves)
{
    auto f = savedFolder("f1", "Start");
    for (const char* name : {"one", "two", "three"})
        inBackground([&] { dao->p_folder().findByID("f1")->setName(name); });
    drainMainQueue();
    EXPECT_EQ(f->name(), "three");
}

TEST_F(StoreStackTest, StoreValuesWinPropertyByPropertyWhenMerging)
{
    auto f = savedFolder("f1", "Start");
    f->setName("mine");
    f->setFilename("local.txt");
    inBackground([&] { dao->p_folder().findByID("f1")->setName("theirs"); });
    drainMainQueue();
    EXPECT_EQ(f->name(), "theirs");
    EXPECT_EQ(f->filename(), "local.txt");
    EXPECT_TRUE(f->hasChanges());
    ASSERT_TRUE(dao->save());
    open(folder / "tenant-42", true);  // a fresh store: nothing carried over by accident
    EXPECT_EQ(dao->folder().findByID("f1"), nullptr);
}

// The record comes from the file before the merge of the save that made it reaches the main
// queue; a change made and saved meanwhile is not taken back by that older merge.
TEST_F(StoreStackTest, AMergeOlderThanTheRecordReadTakesNothingBack)
{
    inBackground([&] {
        auto listed = dao->p_folder().insertNew();
        listed->setEntityID("f1");
        listed->setName("Listed");
    });
    auto f = dao->folder().findByID("f1");
    ASSERT_TRUE(f);
    f->setName("Chosen");
    ASSERT_TRUE(dao->save());
    drainMainQueue();
    EXPECT_EQ(f->name(), "Chosen");
    inBackground([&] { dao->p_folder().findByID("f1")->setFilename("later.txt"); });
    drainMainQueue();
    EXPECT_EQ(f->filename(), "later.txt");
    EXPECT_EQ(f->name(), "Chosen");
}

TEST_F(StoreStackTest, StoreValuesWinPropertyByPropertyWhenSavingOverAChangedRow)
{
    auto f = savedFolder("f1", "Start");
    // Another context on the same store file (as a confinement context of a worker is).
    auto other = ManagedObjectContext::create(ConcurrencyType::PrivateQueue, nullptr);
    other->setPersistentStore(store->persistentStoreCoordinator());
    FolderDao otherDao(other);
    otherDao.findByID("f1")->setFilename("theirs.txt");
    ASSERT_TRUE(otherDao.saveToPersistentStore());
    // The main context saves over a row changed since it read it.
    f->setFilename("mine.txt");
    f->setName("Renamed");
    ASSERT_TRUE(dao->save());
    auto rows = store->persistentStoreCoordinator()->query("SELECT ZFILENAME, ZNAME, Z_OPT FROM ZDBNODE WHERE ZENTITYID = 'f1'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(valueToString(rows[0]["ZFILENAME"]), "theirs.txt");
    EXPECT_EQ(valueToString(rows[0]["ZNAME"]), "Renamed");
    EXPECT_EQ(valueToInt(rows[0]["Z_OPT"]), 3);
    drainMainQueue();
    EXPECT_EQ(f->filename(), "theirs.txt");
    EXPECT_EQ(f->name(), "Renamed");
}

TEST_F(StoreStackTest, OwnSavesAreNotMergedBack)
{
    auto f = savedFolder("f1", "Saved");
    f->setName("edited after the save");
    drainMainQueue();
    EXPECT_EQ(f->name(), "edited after the save");
}

TEST_F(StoreStackTest, OneLevelSaveRecordsItsIdentifiersAndOnlyALargerParentSaveIsMerged)
{
    auto observer = std::static_pointer_cast<ContextChangeMergingObserver>(moc()->associatedObject("ContextChangeMergingObserver"));
    ASSERT_TRUE(observer);
    auto a = savedFolder("a", "A");
    auto b = savedFolder("b", "B");

    a->setName("A1");
    dao->folder().save();
    ASSERT_TRUE(observer->objectIDsFromChildDidSaveNotification());
    EXPECT_EQ(*observer->objectIDsFromChildDidSaveNotification(), std::set<ObjectID>{a->objectID()});
    // The one-level save is visible to fetches of the main context before reaching the file.
    EXPECT_EQ(dao->folder().fetchWithPredicate(Predicate::equal("name", V("A1")))->size(), 1u);
    EXPECT_TRUE(store->persistentStoreCoordinator()->query("SELECT 1 FROM ZDBNODE WHERE ZNAME = 'A1'").empty());

    // The parent carries exactly that save to the file: not merged back.
    a->setName("A-local");
    pmoc()->performAndWait([&] { EXPECT_TRUE(pmoc()->save()); });
    EXPECT_FALSE(observer->objectIDsFromChildDidSaveNotification());
    drainMainQueue();
    EXPECT_EQ(a->name(), "A-local");

    // A parent save carrying more than the child's save is merged whole.
    a->setName("A2");
    dao->folder().save();
    pmoc()->performAndWait([&] {
        dao->p_folder().findByID("b")->setName("B-background");
        EXPECT_TRUE(pmoc()->save());
    });
    drainMainQueue();
    EXPECT_EQ(b->name(), "B-background");
    EXPECT_EQ(a->name(), "A2");
    EXPECT_FALSE(a->hasChanges());
}

// A save with nothing of its own to write skips the store's thread, but not while a parent
// context holds a save that stopped there, nor after a walk that failed on the way.
TEST_F(StoreStackTest, ASaveWithNothingNewStillCarriesWhatAParentHoldsToTheFile)
{
    auto inFile = [&](const std::string& name) {
        return !store->persistentStoreCoordinator()->query("SELECT 1 FROM ZDBNODE WHERE ZNAME = '" + name + "'").empty();
    };
    auto a = savedFolder("a", "A");
    a->setName("A1");
    dao->folder().save();
    ASSERT_FALSE(moc()->hasChanges());
    ASSERT_FALSE(inFile("A1"));
    EXPECT_TRUE(dao->save());
    EXPECT_TRUE(inFile("A1"));
    EXPECT_TRUE(dao->save());
    EXPECT_TRUE(inFile("A1"));

    // A save with changes of its own walks to the file as before.
    a->setName("A2");
    EXPECT_TRUE(dao->save());
    EXPECT_TRUE(inFile("A2"));
    EXPECT_FALSE(inFile("A1"));
}

TEST_F(StoreStackTest, ParentSaveWithoutARecordedChildSaveIsMerged)
{
    auto a = savedFolder("a", "A");
    pmoc()->performAndWait([&] {
        dao->p_folder().findByID("a")->setName("from parent");
        EXPECT_TRUE(pmoc()->save());
    });
    drainMainQueue();
    EXPECT_EQ(a->name(), "from parent");
}

TEST_F(StoreStackTest, FetchesSeeUnsavedInsertsChangesAndDeletes)
{
    auto first = dao->folder().getExistingOrNew("new_1");
    EXPECT_EQ(dao->folder().getExistingOrNew("new_1"), first);
    EXPECT_EQ(first->entityID(), "new_1");
    EXPECT_TRUE(first->isInserted());
    auto saved = savedFolder("f1", "Name");
    saved->setName("Changed");
    EXPECT_EQ(dao->folder().fetchWithPredicate(Predicate::equal("name", V("Name")))->size(), 0u);
    EXPECT_EQ(dao->folder().countWithPredicate(Predicate::equal("name", V("Changed"))), 1u);
    moc()->deleteObject(saved);
    EXPECT_EQ(dao->folder().findByID("f1"), nullptr);
    EXPECT_EQ(dao->folder().countWithPredicate(Predicate()), 1u);
}

// A count with unsaved changes comes from the store less the changed keys (left out in the store,
// or sifted here when the rows are fewer than the changes), plus the changed records tested in
// memory; it must agree with the fetch in every state a change can be in. So must the question
// whether any record matches, which reads the store's rows only up to the first unchanged one.
TEST_F(StoreStackTest, CountsAgreeWithFetchesWhateverIsPending)
{
    struct Case {
        const char* name;
        std::function<void()> change;
        std::size_t named;  // folders named "A"
    };
    const std::vector<Case> cases{
        {"nothing pending", [] {}, 2},
        {"inserted, matching", [&] { dao->folder().insertNew()->setName("A"); }, 3},
        {"inserted, not matching", [&] { dao->folder().insertNew()->setName("C"); }, 2},
        {"inserted then deleted", [&] { moc()->deleteObject(dao->folder().insertNew()); }, 2},
        {"updated, now matching", [&] { dao->folder().findByID("f3")->setName("A"); }, 3},
        {"updated, no longer matching", [&] { dao->folder().findByID("f1")->setName("B"); }, 1},
        {"updated, still matching", [&] { dao->folder().findByID("f1")->setFilename("other"); }, 2},
        {"updated, none left matching", [&] {
             dao->folder().findByID("f1")->setName("B");
             dao->folder().findByID("f2")->setName("B");
         }, 0},
        {"deleted", [&] { moc()->deleteObject(dao->folder().findByID("f1")); }, 1},
        {"deleted, handed to the parent only", [&] {
             moc()->deleteObject(dao->folder().findByID("f1"));
             EXPECT_TRUE(moc()->save());
         }, 1},
        {"updated, handed to the parent only", [&] {
             dao->folder().findByID("f3")->setName("A");
             dao->folder().findByID("f2")->setName("B");
             EXPECT_TRUE(moc()->save());
         }, 2},
        {"updated among more changes than rows", [&] {
             dao->folder().findByID("f1")->setName("B");
             for (int i = 0; i < 8; ++i)
                 dao->document().insertNew()->setEntityID("more" + std::to_string(i));
         }, 1},
        {"another entity pending", [&] {
             dao->document().findByID("d1")->setVersion(7);
             dao->document().insertNew()->setEntityID("d2");
         }, 2},
        {"a sibling entity pending", [&] { dao->collection().findByID("c1")->setFilename("A"); }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open(folder / "tenant-42", true);
        savedFolder("f1", "A");
        savedFolder("f2", "A");
        savedFolder("f3", "B");
        auto collection = dao->collection().insertNew();
        collection->setEntityID("c1");
        dao->document().insertNew()->setEntityID("d1");
        ASSERT_TRUE(dao->save());
        pmoc()->performAndWait([&] { EXPECT_TRUE(pmoc()->save()); });
        c.change();
        for (const auto& request : {FetchRequest{DBFolder::kEntityName, Predicate::equal("name", V("A")), {}, 0},
                                    FetchRequest{DBFolder::kEntityName, Predicate(), {}, 0},
                                    FetchRequest{DBNode::kEntityName, Predicate(), {}, 0}}) {
            SCOPED_TRACE(request.entityName);
            auto fetched = moc()->executeFetch(request);
            ASSERT_TRUE(fetched);
            EXPECT_EQ(moc()->count(request), fetched->size());
            EXPECT_EQ(moc()->exists(request), !fetched->empty());
        }
        EXPECT_EQ(moc()->count(FetchRequest{DBFolder::kEntityName, Predicate::equal("name", V("A")), {}, 0}), c.named);
        EXPECT_EQ(moc()->exists(FetchRequest{DBFolder::kEntityName, Predicate::equal("name", V("A")), {}, 0}), c.named > 0);
    }
}

TEST_F(StoreStackTest, TenantSaveOffTheMainThreadRaisesAndWritesNothing)
{
    dao->folder().insertNew()->setEntityID("f1");
    SerialQueue background("test.background");
    auto outcome = background.sync([&]() -> std::string {
        try {
            dao->save();
            return "saved";
        } catch (const QVException& e) {
            return e.name() + ": " + e.reason();
        }
    });
    EXPECT_EQ(outcome, std::string(kQVIllegalInvocationException) + ": DAOTenant.save called on non-main thread");
    EXPECT_TRUE(store->persistentStoreCoordinator()->query("SELECT 1 FROM ZDBNODE").empty());
    EXPECT_TRUE(dao->save());
    EXPECT_TRUE(dao->save());  // nothing left to save
}

TEST_F(StoreStackTest, ObserverNeedsBothContexts)
{
    try {
        ContextChangeMergingObserver::create(nullptr, moc());
        FAIL();
    } catch (const QVException& e) {
        EXPECT_EQ(e.name(), "NSInvalidArgumentException");
        EXPECT_EQ(e.reason(), "observedContext cannot be `nil`.");
    }
    EXPECT_THROW(ContextChangeMergingObserver::create(pmoc(), nullptr), QVException);
}

TEST_F(StoreStackTest, AFailedSaveIsToldOnceUntilASaveSucceedsAgain)
{
    std::vector<std::string> notices;
    auto notifications = ServiceRegistry::shared().uiNotificationManager();
    notifications->setDelivery([&](const std::string& text) { notices.push_back(text); });
    auto f = savedFolder("f1", "Name");
    const std::string refuse = "CREATE TRIGGER refuse BEFORE UPDATE ON ZDBNODE BEGIN SELECT RAISE(ABORT, 'disk says no'); END";
    store->persistentStoreCoordinator()->query(refuse);
    for (const char* name : {"Other", "Third"}) {
        f->setName(name);
        EXPECT_FALSE(dao->save());
    }
    drainMainQueue();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("could not save its data"), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find("disk says no"), std::string::npos) << notices[0];

    store->persistentStoreCoordinator()->query("DROP TRIGGER refuse");
    EXPECT_TRUE(dao->save());
    store->persistentStoreCoordinator()->query(refuse);
    f->setName("Fourth");
    EXPECT_FALSE(dao->save());
    drainMainQueue();
    EXPECT_EQ(notices.size(), 2u) << "told again after a save that went through";
    store->persistentStoreCoordinator()->query("DROP TRIGGER refuse");
    EXPECT_TRUE(dao->save());
    notifications->setDelivery(nullptr);
}

TEST_F(StoreStackTest, FailedSaveRaisesTheSaveExceptionAndKeepsTheChanges)
{
    auto f = savedFolder("f1", "Name");
    store->persistentStoreCoordinator()->query("CREATE TRIGGER refuse BEFORE UPDATE ON ZDBNODE BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    f->setName("Other");
    try {
        dao->folder().saveToPersistentStore();
        FAIL();
    } catch (const QVException& e) {
        EXPECT_EQ(e.name(), kQVManagedObjectContextSaveException);
        EXPECT_NE(e.reason().find("disk says no"), std::string::npos);
    }
    EXPECT_FALSE(dao->save());
    // The main context saved into its parent; the parent keeps the change for a later save.
    pmoc()->performAndWait([&] { EXPECT_TRUE(pmoc()->hasChanges()); });
}

TEST_F(StoreStackTest, ContextsKeepOnlyTheRecordsInUseAfterASave)
{
    for (int i = 0; i < 200; ++i)
        savedFolder("f" + std::to_string(i), "Folder " + std::to_string(i));
    auto kept = dao->folder().findByID("f7");
    ASSERT_TRUE(kept);
    // Every record read once, then let go: the next save forgets them in both contexts.
    ASSERT_EQ(dao->folder().findAll().size(), 200u);
    inBackground([&] { ASSERT_EQ(dao->p_folder().findAll().size(), 200u); });
    kept->setName("Kept");
    ASSERT_TRUE(dao->save());
    EXPECT_LE(moc()->registeredObjectCount(), 1u);
    pmoc()->performAndWait([&] { EXPECT_EQ(pmoc()->registeredObjectCount(), 0u); });
    // A record someone holds keeps its identity; one let go reads back what was saved.
    EXPECT_EQ(dao->folder().findByID("f7"), kept);
    auto again = dao->folder().findByID("f8");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->name(), "Folder 8");
    auto rows = store->persistentStoreCoordinator()->query("SELECT ZNAME FROM ZDBNODE WHERE ZENTITYID = 'f7'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(valueToString(rows[0]["ZNAME"]), "Kept");
    // A change made elsewhere to a record nobody here holds shows on its next read.
    auto other = ManagedObjectContext::create(ConcurrencyType::PrivateQueue, nullptr);
    other->setPersistentStore(store->persistentStoreCoordinator());
    FolderDao otherDao(other);
    otherDao.findByID("f9")->setName("Elsewhere");
    ASSERT_TRUE(otherDao.saveToPersistentStore());
    EXPECT_EQ(dao->folder().findByID("f9")->name(), "Elsewhere");
}

TEST_F(StoreStackTest, ASaveWithNothingToHandOnSkipsTheStoresQueueButNotWhatWaitsThere)
{
    auto a = savedFolder("a", "A");
    // The store's queue is busy with a block that leaves nothing unsaved: a save from the main
    // thread with nothing changed must not wait for it.
    std::promise<void> release;
    std::promise<bool> outcome;
    pmoc()->perform([waited = release.get_future().share(), &outcome] {
        outcome.set_value(waited.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
    });
    EXPECT_TRUE(dao->save());
    release.set_value();
    EXPECT_TRUE(outcome.get_future().get()) << "the save waited on the store's queue";

    // A change left unsaved on the store's queue still goes to the file with the next save.
    pmoc()->performAndWait([&] { dao->p_folder().findByID("a")->setName("Left there"); });
    EXPECT_TRUE(dao->save());
    auto rows = store->persistentStoreCoordinator()->query("SELECT ZNAME FROM ZDBNODE WHERE ZENTITYID = 'a'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(valueToString(rows[0]["ZNAME"]), "Left there");
    pmoc()->performAndWait([&] { EXPECT_FALSE(pmoc()->hasChanges()); });
}

// Saves made inside a gathering scope reach the file together once the window has passed; a
// save outside one, or of the store's own context, is not held back.
TEST_F(StoreStackTest, GatheredSavesReachTheFileTogetherAfterTheirWindow)
{
    auto inFile = [&](const std::string& name) {
        return !store->persistentStoreCoordinator()->query("SELECT 1 FROM ZDBNODE WHERE ZNAME = '" + name + "'").empty();
    };
    auto a = savedFolder("a", "A");
    auto b = savedFolder("b", "B");
    for (auto& [record, name] : {std::pair{a, "A1"}, std::pair{b, "B1"}}) {
        GatheredSaves gathered;
        record->setName(name);
        EXPECT_TRUE(dao->save());
    }
    {
        GatheredSaves gathered;
        inBackground([&] { dao->p_folder().insertNew()->setEntityID("c"); });
    }
    EXPECT_FALSE(store->persistentStoreCoordinator()->query("SELECT 1 FROM ZDBNODE WHERE ZENTITYID = 'c'").empty());
    EXPECT_FALSE(inFile("A1"));
    EXPECT_FALSE(inFile("B1"));
    mainQueue->advance(0.015);
    EXPECT_FALSE(inFile("A1"));
    mainQueue->advance(0.01);
    EXPECT_TRUE(inFile("A1"));
    EXPECT_TRUE(inFile("B1"));
    EXPECT_FALSE(moc()->hasChanges());

    // Outside a scope a save is made at once, and carries what a scope gathered before it.
    {
        GatheredSaves gathered;
        a->setName("A2");
        dao->save();
    }
    b->setName("B2");
    EXPECT_TRUE(dao->save());
    EXPECT_TRUE(inFile("A2"));
    EXPECT_TRUE(inFile("B2"));
    mainQueue->advance(0.1);
    EXPECT_FALSE(moc()->hasChanges());
}
