/*
 * Checks what the object stores leave in their SQLite files, by raw SQL on the file and by reading
 * back through contexts. The first tests save records through DAOs and then query the tables
 * directly, so the expectations pin down table names, column names and stored numbers. The later
 * ones build small models of their own and cover the step to a newer model version, row keys after
 * a deletion, the change hook of a record and the size of the write-ahead log. Where a file is
 * opened a second time, the handles of the first opening are released or replaced beforehand.
 */
#include "CoreLib/Persistence/DBCollection.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/MirrorModel.h"
#include "PersistenceFixture.h"
#include "Platform/ObjectStore/ManagedObject.h"

#include <SQLiteCpp/SQLiteCpp.h>

using namespace quorvia;
using namespace quorvia::test;

namespace {

// Gives the first column of each row as text, sorted, so that an expectation can list its values
// alphabetically whatever order SQLite returns them in. A statement naming an unknown column
// throws when it is prepared, before any row is read.
std::vector<std::string> column(SQLite::Database& db, const std::string& sql)
{
    std::vector<std::string> out;
    SQLite::Statement s(db, sql);
    while (s.executeStep())
        out.push_back(s.getColumn(0).getString());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

class SchemaTest : public TenantStoreFixture {};

// The statements the update steps run on closed store files, with plain SQLite.
TEST_F(SchemaTest, TenantStoreFileAnswersTheRawStatementsOfTheUpdateSteps)
{
    // Passing false asks for a store on disk; the plain SQLite connection further down needs the
    // file.
    open(folder / "tenant-42", false);
    auto collection = dao->collection().insertNew();
    collection->setEntityID("c1");
    collection->setDesiredSyncStatus(DesiredSyncStatusSynced);
    auto folderRecord = dao->folder().insertNew();
    folderRecord->setEntityID("f1");
    folderRecord->setParent(collection);
    folderRecord->setDesiredSyncStatus(DesiredSyncStatusMixed);
    auto file = dao->file().insertNew();
    file->setEntityID("file1");
    file->setDesiredSyncStatus(DesiredSyncStatusSynced);
    ASSERT_TRUE(dao->save());
    // Both handles go before the file is opened by plain SQLite, since the statements are meant
    // for a closed store.
    dao.reset();
    store.reset();

    SQLite::Database db(folder / "tenant-42/DBTenant.sqlite");
    // The entity number is looked up by name instead of being written into the test, because
    // collections, folders and files share the table ZDBNODE and Z_ENT is what tells them apart.
    auto ent = db.execAndGet("SELECT Z_ENT FROM Z_PRIMARYKEY WHERE Z_NAME = 'DBCollection'").getInt();
    EXPECT_EQ(column(db, "SELECT ZENTITYID FROM ZDBNODE WHERE Z_ENT = " + std::to_string(ent)), std::vector<std::string>{"c1"});
    // The folder f1 was saved with the mixed status and must be missing here: a filter on values
    // above zero finds the two synced nodes and passes over mixed ones.
    EXPECT_EQ(column(db, "SELECT ZENTITYID FROM ZDBNODE WHERE ZDESIREDSYNCSTATUS > 0"), (std::vector<std::string>{"c1", "file1"}));
    // WAL mode is recorded in the database file itself, so a new connection that sets nothing
    // still reports it.
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
    // Every entity has its row, sub-entities naming their parent.
    EXPECT_EQ(column(db, "SELECT Z_NAME FROM Z_PRIMARYKEY"),
              (std::vector<std::string>{"DBCollection", "DBDocument", "DBFile", "DBFolder", "DBIFolder", "DBLink", "DBLock", "DBNode"}));
    // The table is joined to itself: Z_SUPER in the row of the sub-entity holds the Z_ENT of its
    // parent's row.
    EXPECT_EQ(db.execAndGet("SELECT p.Z_NAME FROM Z_PRIMARYKEY c JOIN Z_PRIMARYKEY p ON c.Z_SUPER = p.Z_ENT WHERE c.Z_NAME = 'DBCollection'")
                  .getString(),
              "DBIFolder");
    // The parent relationship holds the target's Z_PK.
    EXPECT_EQ(db.execAndGet("SELECT p.ZENTITYID FROM ZDBNODE n JOIN ZDBNODE p ON n.ZPARENT = p.Z_PK WHERE n.ZENTITYID = 'f1'").getString(), "c1");
    // A column of an earlier model is simply absent: that statement fails and finds nothing.
    EXPECT_THROW(column(db, "SELECT ZENTITYID FROM ZDBNODE WHERE Z_ENT = 3 AND ZCOLLECTIONSYNCSTATUS > 0"), SQLite::Exception);
}

TEST_F(SchemaTest, GeneralStoreFileAnswersTheTenantRowsAndTheirReset)
{
    auto general = ManagedObjectStore::openGeneral(folder.path(), false);
    DAOGeneral generalDao(general);
    auto tenant = generalDao.tenant().insertNew();
    tenant->setEntityID("t1");
    tenant->setName("Tenant One");
    tenant->setSyncStatus(TenantSyncStatusMixed);
    tenant->setLastTimelineID("tl-9");
    tenant->setTokenAccess("secret-access-token");
    ASSERT_TRUE(generalDao.save());
    general.reset();

    // SQLiteCpp opens read-only by default; the UPDATE below needs write access.
    SQLite::Database db(folder / "DBGeneral.sqlite", SQLite::OPEN_READWRITE);
    SQLite::Statement rows(db, "SELECT * FROM ZDBTENANT");
    ASSERT_TRUE(rows.executeStep());
    EXPECT_EQ(rows.getColumn("ZENTITYID").getString(), "t1");
    EXPECT_EQ(rows.getColumn("ZNAME").getString(), "Tenant One");
    // The mixed status is stored as -1, which is why a test for values above zero leaves it out.
    EXPECT_EQ(rows.getColumn("ZSYNCSTATUS").getInt(), -1);
    // The statement still stands on a row and keeps its read open; resetting it ends that read
    // before the table is updated.
    rows.reset();
    db.exec("UPDATE ZDBTENANT SET ZSYNCSTATUS = 0, ZLASTTIMELINEID = NULL");
    // IFNULL turns the null into a visible word, so a column set to null can be told from one
    // holding an empty text.
    EXPECT_EQ(column(db, "SELECT IFNULL(ZLASTTIMELINEID, 'none') FROM ZDBTENANT"), std::vector<std::string>{"none"});
    // The token is not in the file, in any column.
    SQLite::Statement all(db, "SELECT * FROM ZDBTENANT");
    ASSERT_TRUE(all.executeStep());
    // Going through the columns of SELECT * finds the token under whatever column name it might be
    // stored, and a failure names that column.
    for (int c = 0; c < all.getColumnCount(); ++c)
        EXPECT_NE(all.getColumn(c).getString(), "secret-access-token") << all.getColumnName(c);
}

// The save has to succeed and a fetch has to find the record, so the missing files cannot be
// explained by a store that did nothing.
TEST_F(SchemaTest, InMemoryStoresMakeNoFile)
{
    auto general = ManagedObjectStore::openGeneral(folder.path(), true);
    DAOGeneral generalDao(general);
    generalDao.tenant().insertNew()->setEntityID("t1");
    EXPECT_TRUE(generalDao.save());
    EXPECT_EQ(generalDao.tenant().findAll().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(folder / "DBGeneral.sqlite"));
    EXPECT_FALSE(std::filesystem::exists(folder / "tenant-42/DBTenant.sqlite"));
}

namespace {

class PlainRecord : public ManagedObject {};

// Builds the same model in two versions. Version 1 has Thing with entityID; version 2 adds the
// attribute colour, declared with the value "blue", and a second entity, Extra. A migration from 1
// to 2 thus needs both a new column and a new table.
std::shared_ptr<const ObjectModel> modelVersion(int version)
{
    auto model = std::make_shared<ObjectModel>("Test", version);
    auto& thing = model->entity("Thing", "", [] { return std::make_shared<PlainRecord>(); }).attribute("entityID", AttributeType::String);
    if (version >= 2) {
        thing.attribute("colour", AttributeType::String, AttributeValue{std::string("blue")});
        model->entity("Extra", "", [] { return std::make_shared<PlainRecord>(); }).attribute("entityID", AttributeType::String);
    }
    model->finish();
    return model;
}

}  // namespace

TEST_F(SchemaTest, NewerModelAddsItsTablesAndColumnsAndKeepsTheRows)
{
    auto path = folder / "migrate.sqlite";
    {
        // The inner block releases the version 1 store and its context before the same file is
        // opened with version 2.
        auto v1 = ObjectStore::open(modelVersion(1), {path, false});
        auto context = ManagedObjectContext::create(ConcurrencyType::PrivateQueue, nullptr);
        context->setPersistentStore(v1);
        context->insertNewObject("Thing")->setValue("entityID", V("kept"));
        ASSERT_TRUE(context->save());
    }
    auto v2 = ObjectStore::open(modelVersion(2), {path, false});
    ASSERT_FALSE(v2->openError());
    auto context = ManagedObjectContext::create(ConcurrencyType::PrivateQueue, nullptr);
    context->setPersistentStore(v2);
    auto things = context->executeFetch(FetchRequest{"Thing", {}, {}, 0});
    ASSERT_EQ(things->size(), 1u);
    EXPECT_EQ(valueToString(things->front()->value("entityID")), "kept");
    // The row was written before the column existed and reads as null: the declared "blue" is not
    // filled into rows that are already there.
    EXPECT_TRUE(isNull(things->front()->value("colour")));
    context->insertNewObject("Extra")->setValue("entityID", V("new"));
    EXPECT_TRUE(context->save());
    // The file carries its model version in user_version, here 2 after the upgrade. The query
    // gives rows of named values, so this takes the first value of the first row.
    EXPECT_EQ(valueToInt(v2->query("PRAGMA user_version").front().begin()->second), 2);

    // An older model refuses the newer file rather than writing into it.
    auto older = ObjectStore::open(modelVersion(1), {path, false});
    EXPECT_TRUE(older->openError().has_value());
}

TEST_F(SchemaTest, DeletedIdentifiersNeverResolveAgainNotEvenAfterReopening)
{
    open(folder / "tenant-42", false);
    auto first = dao->folder().insertNew();
    first->setEntityID("gone");
    ASSERT_TRUE(dao->save());
    // The URI is taken while the record exists, because it is what the test carries across the
    // reopening.
    auto uri = first->objectID().uri();
    dao->folder().deleteObject(first, true);
    open(folder / "tenant-42", false);

    auto id = ObjectID::fromURI(uri);
    ASSERT_TRUE(id);
    auto replacement = dao->folder().insertNew();
    replacement->setEntityID("new");
    ASSERT_TRUE(dao->save());
    // The deleted folder's key must stay used up. If keys were numbered from the highest row still
    // present, the new folder could get the old key and the old URI would then lead to the wrong
    // record.
    EXPECT_NE(replacement->primaryKey(), id->primaryKey);
    EXPECT_EQ(dao->folder().objectWithID(id, true), nullptr);
    EXPECT_EQ(ObjectID::fromURI(replacement->objectID().uri()), replacement->objectID());
    EXPECT_EQ(dao->folder().objectWithID(replacement->objectID()), replacement);
}

namespace {

// Keeps the keys passed to the change hook in the order they arrive. The list is not cleared
// between steps, so later expectations repeat the earlier entries. setQuietly gives the test a way
// to set a primitive value.
class WatchedRecord : public ManagedObject {
public:
    void didChangeValueForKey(const std::string& key) override { changes.push_back(key); }
    void setQuietly(const std::string& key, AttributeValue v) { setPrimitiveValue(key, std::move(v)); }
    std::vector<std::string> changes;
};

}  // namespace

TEST_F(SchemaTest, ChangeHookSeesSettersAndMergesButNotPrimitiveSets)
{
    auto model = std::make_shared<ObjectModel>("Watched", 1);
    model->entity("Thing", "", [] { return std::make_shared<WatchedRecord>(); })
        .attribute("entityID", AttributeType::String)
        .attribute("name", AttributeType::String);
    model->finish();
    auto file = ObjectStore::open(model, {folder / "watched.sqlite", false});
    // Neither context has a parent and both use the same store, so a change passes from one to the
    // other only through the observer added below.
    auto mine = ManagedObjectContext::create(ConcurrencyType::PrivateQueue, nullptr);
    auto theirs = ManagedObjectContext::create(ConcurrencyType::PrivateQueue, nullptr);
    mine->setPersistentStore(file);
    theirs->setPersistentStore(file);

    auto record = std::static_pointer_cast<WatchedRecord>(mine->insertNewObject("Thing"));
    record->setValue("entityID", V("a"));
    record->setQuietly("name", V("quiet"));
    ASSERT_TRUE(mine->save());
    EXPECT_EQ(record->changes, std::vector<std::string>{"entityID"});

    // The merge runs inside the save of the other context, so its effect can be checked as soon as
    // that save returns.
    theirs->addDidSaveObserver([&](const ContextDidSave& n) { mine->mergeChangesFromContextDidSave(n); });
    // This context works on its own instance of the record, with its own list; the "name" that
    // shows up in the first record's list therefore comes from the merge.
    theirs->objectWithID(record->objectID())->setValue("name", V("loud"));
    ASSERT_TRUE(theirs->save());
    EXPECT_EQ(record->changes, (std::vector<std::string>{"entityID", "name"}));
    EXPECT_EQ(valueToString(record->value("name")), "loud");
}

// Reads between commits (a single row, a count, both asked together) must not pin a snapshot of the store's only
// connection: otherwise no checkpoint copies the log back and it grows with every commit. The
// copy runs beside the commits; closing the store while it may be under way loses nothing and
// leaves no log.
TEST_F(SchemaTest, WriteAheadLogStaysSmallWhileReadsAndCommitsInterleave)
{
    auto path = folder / "busy.sqlite";
    auto model = modelVersion(1);
    auto store = ObjectStore::open(model, {path, false});
    ASSERT_FALSE(store->openError());
    auto context = ManagedObjectContext::create(ConcurrencyType::PrivateQueue, nullptr);
    context->setPersistentStore(store);
    // The reference points into the model, which the local shared pointer keeps alive until the
    // last count after reopening.
    const auto& thing = *model->entityNamed("Thing");
    for (int i = 0; i < 3000; ++i) {
        auto record = context->insertNewObject("Thing");
        record->setValue("entityID", V("thing-" + std::to_string(i)));
        ASSERT_TRUE(context->save());
        ASSERT_TRUE(store->readRow(thing, record->primaryKey()).has_value());
        ASSERT_EQ(store->count(thing, Predicate::equal("entityID", V("thing-0"))), 1u);
        // Reads asked together share one read, which ends with them.
        store->readTogether([&] {
            ASSERT_TRUE(store->readRow(thing, record->primaryKey()).has_value());
            ASSERT_EQ(store->count(thing, Predicate()), static_cast<std::size_t>(i + 1));
        });
    }
    auto log = path;
    // The suffix is appended to the file name without a separator, giving busy.sqlite-wal, the
    // name SQLite uses for its log.
    log += "-wal";
    // Every commit logs at least one page. With pages of 4096 bytes, 3000 commits come to at least
    // 12,288,000 bytes, above the limit of 8,388,608, so a log that was never copied back and
    // reused would fail here.
    EXPECT_LT(std::filesystem::file_size(log), 8u * 1024 * 1024);

    // The context goes first because it was given the store; the log disappears when the last
    // connection closes.
    context.reset();
    store.reset();
    EXPECT_FALSE(std::filesystem::exists(log));
    auto reopened = ObjectStore::open(model, {path, false});
    ASSERT_FALSE(reopened->openError());
    // With the log gone, the 3000 rows have to come from the database file itself.
    EXPECT_EQ(reopened->count(thing, Predicate()), 3000u);
}
