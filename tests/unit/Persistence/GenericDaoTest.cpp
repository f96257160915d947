/*
 * Exercises the entity DAOs, the tenant record lookup and the secret store against real stores
 * opened per test. Changes start in the main-queue context, pass through the persistent-store
 * context on save and end as rows in the store; the tests check at which of these stages a change
 * is visible. Tests that save in the background must drain the virtual main queue before they look
 * at the main context again. The context provider, log sink and shared secret store are
 * process-wide, so a test that installs one affects whatever runs after it until it is replaced.
 */
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBFolder.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/TenantRecordCache.h"
#include "PersistenceFixture.h"
#include "Platform/Log.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>

using namespace quorvia;
using namespace quorvia::test;

namespace {

// One list for the whole process, because the log sink is a plain function that can carry no state
// of its own. Lines stay in it until someone clears it.
std::vector<std::string>& capturedLines()
{
    static std::vector<std::string> lines;
    return lines;
}

void capture(LogLevel, int, const char*, int, const std::string& message) { capturedLines().push_back(message); }

}  // namespace

class GenericDaoTest : public TenantStoreFixture {
protected:
    // Asks the coordinator in SQL instead of going through a context, so objects that are inserted
    // but not yet saved do not count.
    std::size_t rowsInFile() { return store->persistentStoreCoordinator()->query("SELECT Z_PK FROM ZDBNODE").size(); }
};

TEST_F(GenericDaoTest, DeletesThatFindNothingSaveNothing)
{
    // This unsaved folder is the witness: if either delete below saved, its row would turn up in
    // the count.
    dao->folder().insertNew()->setEntityID("pending");
    // Deleting null counts as success while an unknown ID reports false, yet with the save flag
    // set neither of them saves.
    EXPECT_TRUE(dao->folder().deleteObject(nullptr, true));
    EXPECT_FALSE(dao->folder().deleteEntityWithID(V("nope"), true));
    EXPECT_EQ(rowsInFile(), 0u);
    EXPECT_TRUE(moc()->hasChanges());

    // deleteAll on an entity without records still saves the context up to the file.
    EXPECT_TRUE(dao->file().deleteAll());
    // The one row is the pending folder, written by a delete on files: the save covers the whole
    // context, not just the DAO's own entity.
    EXPECT_EQ(rowsInFile(), 1u);
    EXPECT_TRUE(dao->folder().deleteEntityWithID(V("pending"), true));
    EXPECT_EQ(rowsInFile(), 0u);
    EXPECT_TRUE(dao->folder().isEmpty());
}

TEST_F(GenericDaoTest, PlainDaoWorksOnTheGeneralStoreFromTheInstalledProvider)
{
    std::shared_ptr<ManagedObjectStore> general;
    // The store is opened on the first request for a context, so finding it set after findAll
    // proves that the DAO went through the provider.
    GenericDao::setDefaultContextProvider([&] {
        if (!general)
            general = ManagedObjectStore::openGeneral(folder.path(), true);
        return general->mainQueueManagedObjectContext();
    });
    TenantDao tenants;
    EXPECT_TRUE(tenants.findAll().empty());
    ASSERT_TRUE(general);
    tenants.insertNew()->setEntityID("t1");
    EXPECT_TRUE(tenants.saveToPersistentStore());
    EXPECT_EQ(DAOGeneral(general).tenant().findByID("t1")->entityID(), "t1");
    // The provider holds the local store variable by reference and must not outlive this test.
    GenericDao::setDefaultContextProvider(nullptr);
}

TEST_F(GenericDaoTest, TheKeptTenantRecordFollowsChangesDeletionsAndANewStore)
{
    auto general = ManagedObjectStore::openGeneral(folder.path(), true);
    DAOGeneral dao(general);
    auto inserted = dao.tenant().insertNew();
    inserted->setEntityID("t1");
    inserted->setFilename("Acme");
    inserted.reset();
    ASSERT_TRUE(dao.save());
    auto first = tenantRecordFor(dao, "t1");
    ASSERT_TRUE(first);
    EXPECT_EQ(tenantRecordFor(dao, "t1"), first);
    EXPECT_EQ(tenantRecordFor(dao, "t2"), nullptr);

    // Changes the record in the persistent-store context, saves there, then runs the main queue.
    // Without that last step the merge would still be waiting and the main context would show the
    // old record.
    auto inBackground = [&](const std::function<void(const std::shared_ptr<DBTenant>&)>& change) {
        general->persistentStoreManagedObjectContext()->performAndWait([&] {
            change(dao.p_tenant().findByID("t1"));
            EXPECT_TRUE(dao.p_tenant().saveToPersistentStore());
        });
        drainMainQueue();
    };
    inBackground([](const auto& tenant) { tenant->setFilename("Renamed"); });
    ASSERT_TRUE(tenantRecordFor(dao, "t1"));
    EXPECT_EQ(tenantRecordFor(dao, "t1")->filename(), "Renamed");
    inBackground([&](const auto& tenant) { general->persistentStoreManagedObjectContext()->deleteObject(tenant); });
    EXPECT_EQ(tenantRecordFor(dao, "t1"), nullptr);

    // The same tenant in another store is that store's record.
    TemporaryFolder elsewhere;
    // Both stores use the ID "t1", so a lookup that went by ID alone would return the wrong
    // store's record.
    auto other = ManagedObjectStore::openGeneral(elsewhere.path(), true);
    DAOGeneral otherDao(other);
    otherDao.tenant().insertNew()->setEntityID("t1");
    ASSERT_TRUE(otherDao.save());
    auto found = tenantRecordFor(otherDao, "t1");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->managedObjectContext(), other->mainQueueManagedObjectContext());
    // Asking the first store again must still give null, not the record just found in the other
    // one.
    EXPECT_EQ(tenantRecordFor(dao, "t1"), nullptr);
}

// A thread other than the main one never reads the main context, which the main thread changes
// meanwhile: it gets a record of its own, as last saved, that stays readable while it holds it.
TEST_F(GenericDaoTest, OffTheMainThreadTheTenantRecordIsTheCallersOwn)
{
    auto general = ManagedObjectStore::openGeneral(folder.path(), true);
    DAOGeneral dao(general);
    auto inserted = dao.tenant().insertNew();
    inserted->setEntityID("t1");
    inserted->setFilename("Acme");
    ASSERT_TRUE(dao.save());
    auto onMain = tenantRecordFor(dao, "t1");
    ASSERT_TRUE(onMain);
    // Left unsaved on purpose: the main context now says "Unsaved" and the store "Acme", which
    // shows where the other thread's record was read from.
    onMain->setFilename("Unsaved");

    std::shared_ptr<DBTenant> offMain;
    std::shared_ptr<DBTenant> unknown;
    // Joined at once, so both results are written before the checks read them, and the record is
    // examined after its thread has ended.
    std::thread([&] {
        offMain = tenantRecordFor(dao, "t1");
        unknown = tenantRecordFor(dao, "t2");
    }).join();
    ASSERT_TRUE(offMain);
    EXPECT_NE(offMain.get(), onMain.get());
    EXPECT_TRUE(offMain->managedObjectContext());
    EXPECT_NE(offMain->managedObjectContext().get(), general->mainQueueManagedObjectContext().get());
    EXPECT_EQ(offMain->entityID(), "t1");
    EXPECT_EQ(offMain->filename(), "Acme");
    EXPECT_EQ(unknown, nullptr);
    EXPECT_EQ(onMain->filename(), "Unsaved");
    EXPECT_EQ(tenantRecordFor(dao, "t1"), onMain);
}

TEST_F(GenericDaoTest, FailedSaveLogsTheEntityBeforeRaising)
{
    // The trigger makes SQLite itself reject the insert, so the save fails at the store and not
    // earlier.
    store->persistentStoreCoordinator()->query(
        "CREATE TRIGGER refuse BEFORE INSERT ON ZDBNODE BEGIN SELECT RAISE(ABORT, 'refused'); END");
    dao->file().insertNew()->setEntityID("x");
    capturedLines().clear();
    setLogSink(capture);
    EXPECT_THROW(dao->file().saveToPersistentStore(), QVException);
    // Put back before the checks, so that later log lines do not land in the list.
    setLogSink(nullptr);
    ASSERT_FALSE(capturedLines().empty());
    // Finding the prefix at position 0 means the line starts with it.
    EXPECT_EQ(capturedLines().back().rfind("Error saving to persistent store DBFile: ", 0), 0u) << capturedLines().back();
    // The failed change must still be pending, in whichever of the two contexts the save had
    // reached.
    EXPECT_TRUE(moc()->hasChanges() || pmoc()->hasChanges());
}

TEST(SecretStore, FileBackendKeepsSecretsInAPrivateFile)
{
    TemporaryFolder folder;
    auto path = folder / "secrets.json";
    {
        auto secrets = SecretStore::fileBacked(path);
        // The quotes have to survive being written to JSON and read back.
        EXPECT_TRUE(secrets->setSecret("tenant-a", "token \"with\" quotes"));
        EXPECT_TRUE(secrets->setSecret("tenant-b", "other"));
        EXPECT_TRUE(secrets->removeSecret("tenant-b"));
    }
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits; 0600 leaves read and write to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto reopened = SecretStore::fileBacked(path);
    EXPECT_EQ(reopened->secret("tenant-a"), "token \"with\" quotes");
    EXPECT_EQ(reopened->secret("tenant-b"), std::nullopt);
    reopened->removeAll();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(reopened->secret("tenant-a"), std::nullopt);
}

// The file is parsed once and kept: each read must still see the token as it is now, whoever
// changed it (this store, another process writing the same file, a removal).
TEST(SecretStore, FileBackendReadsTheTokenAsItIsNow)
{
    TemporaryFolder folder;
    auto path = folder / "secrets.json";
    auto reader = SecretStore::fileBacked(path);
    auto other = SecretStore::fileBacked(path);  // another process on the same file
    EXPECT_EQ(reader->secret("tenant-a"), std::nullopt);
    // The steps run in order, each on the file the previous one left: writing "tenant-b" still
    // expects "token-3" from the step before. "token-1" and "token-2" have equal length, so the
    // file size cannot give that change away.
    const struct {
        const char* change;
        std::function<void()> make;
        std::optional<std::string> expected;
    } steps[] = {
        {"written by the other", [&] { other->setSecret("tenant-a", "token-1"); }, "token-1"},
        {"same length, written by the other", [&] { other->setSecret("tenant-a", "token-2"); }, "token-2"},
        {"written here", [&] { reader->setSecret("tenant-a", "token-3"); }, "token-3"},
        {"another reference written by the other", [&] { other->setSecret("tenant-b", "b"); }, "token-3"},
        {"removed by the other", [&] { other->removeSecret("tenant-a"); }, std::nullopt},
        {"written again here", [&] { reader->setSecret("tenant-a", "token-4"); }, "token-4"},
        {"file removed", [&] { std::filesystem::remove(path); }, std::nullopt},
        {"file written whole by hand", [&] { std::ofstream(path, std::ios::trunc) << R"({"tenant-a": "token-5"})"; }, "token-5"},
        {"all removed by the other", [&] { other->removeAll(); }, std::nullopt},
    };
    for (const auto& step : steps) {
        reader->secret("tenant-a");  // parsed and kept before the change
        step.make();
        EXPECT_EQ(reader->secret("tenant-a"), step.expected) << step.change;
    }
}

TEST_F(GenericDaoTest, TenantSecretsLeaveWithTheirTenant)
{
    auto secrets = SecretStore::inMemory();
    SecretStore::setShared(secrets);
    auto general = ManagedObjectStore::openGeneral(folder.path(), true);
    DAOGeneral generalDao(general);
    auto tenant = generalDao.tenant().insertNew();
    tenant->setEntityID("t1");
    tenant->setTokenAccess("access");
    tenant->setTokenRefresh("refresh");
    ASSERT_TRUE(generalDao.save());
    // The record holds only a reference; the token itself lies in the shared secret store under
    // that key.
    auto reference = valueToString(tenant->value("tokenAccessRef"));
    EXPECT_EQ(secrets->secret(reference), "access");
    EXPECT_EQ(generalDao.tenant().findByAccessToken("access"), tenant);

    // A delete that is rolled back keeps the secrets; a saved one removes them.
    generalDao.tenant().deleteObject(tenant, false);
    // Undoes the unsaved delete, so the tenant can be found again for the saved delete below.
    general->mainQueueManagedObjectContext()->rollback();
    EXPECT_EQ(secrets->secret(reference), "access");
    generalDao.tenant().deleteObject(generalDao.tenant().findByID("t1"), true);
    EXPECT_EQ(secrets->secret(reference), std::nullopt);
}

TEST(SecretStore, DefaultStoreAnswersWithOrWithoutAKeyring)
{
    TemporaryFolder folder;
    auto secrets = SecretStore::openDefault(folder.path());
    auto reference = SecretStore::newReference("test");
    ASSERT_TRUE(secrets->setSecret(reference, "value"));
    EXPECT_EQ(secrets->secret(reference), "value");
    // Removed again because the default store may be a real keyring that outlives the test.
    EXPECT_TRUE(secrets->removeSecret(reference));
    EXPECT_EQ(secrets->secret(reference), std::nullopt);
}
