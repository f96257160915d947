#include "CoreLib/App/ScriptedServices.h"
#include "CoreLib/Base/Constants.h"
#include "CoreLib/Conflicts/ConflictManager.h"
#include "CoreLib/FileTransferManager/FileTransferManager.h"
#include "CoreLib/Persistence/DAOGeneral.h"
#include "CoreLib/Persistence/DBAccount.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "UI/TransferLedgers.h"
#include "ui/PreferencesFixture.h"

namespace quorvia::test {
namespace {

// The ledgers as the transfer list reads them, over a real tenant store with its real conflict
// registry (a tenant "kilo" of the test's own).
class TransferLedgersTest : public PreferencesFixture {
protected:
    void SetUp() override
    {
        PreferencesFixture::SetUp();
        auto factories = registry->factories();
        factories.conflictManager = [](const std::string& id) { return std::make_shared<ConflictManager>(id); };
        registry->setFactories(factories);
        auto general = GeneralStore::daoOf(*registry);
        auto tenant = general->tenant().insertNew();
        tenant->setEntityID("kilo");
        tenant->setName("Kilo");
        tenant->setFilename("Kilo");
        tenant->setUserID("me");
        tenant->setValid(true);
        tenant->setAccount(general->account().findByID("zoe@work.example"));
        general->save();
        registry->addTenant("kilo");
    }
};

// A start begins with empty ledgers: an open conflict still has its upload row, which goes when
// the conflict ends.
TEST_F(TransferLedgersTest, AnOpenConflictHasARowAfterARestartUntilItEnds)
{
    auto kilo = dao("kilo");
    auto plans = collection("kilo", "plans", "Plans", false);
    auto document = kilo->document().insertNew();
    document->setEntityID("d1");
    document->setName("plan.txt");
    document->setVersion(2);
    document->setRemoteConflictVersion(3);
    document->setRemoteConflictFilename("plan.txt");
    auto file = kilo->file().insertNew();
    file->setEntityID("d1");
    file->setFilename("plan.txt");
    file->setParent(plans);
    file->setDocument(document);
    kilo->save();
    // As after a restart: the registry is built from the store on first use.
    TenantManager::forTenant("kilo")->conflictManager()->reloadData();

    FileTransferLedgers ledgers(*registry);
    ASSERT_EQ(ledgers.rowCount(TransferDirection::Uploads), 1u);
    EXPECT_EQ(ledgers.rowCount(TransferDirection::Downloads), 0u);
    auto row = ledgers.row(TransferDirection::Uploads, 0);
    ASSERT_TRUE(row);
    EXPECT_EQ(transferState(*row), TransferState::Conflict);
    EXPECT_EQ(row->filename, "plan.txt");
    EXPECT_EQ(row->tenantName, "Kilo");
    EXPECT_EQ(row->note, "Conflict: server version 3 by someone else");
    EXPECT_TRUE(ledgers.rowFor(TransferDirection::Uploads, file->objectID()));
    EXPECT_FALSE(ledgers.row(TransferDirection::Uploads, 1));

    // The row names the other side's author as the record keeps it: the name the service gave,
    // never the service's identifier.
    const struct {
        std::optional<std::string> creator, author;
        const char* note;
    } authors[] = {
        {"u-bob", "Bob Example", "Conflict: server version 3 by Bob Example"},
        {"u-bob", std::nullopt, "Conflict: server version 3 by someone else"},
    };
    for (const auto& each : authors) {
        document->setRemoteConflictCreator(each.creator, each.author);
        kilo->save();
        auto named = ledgers.row(TransferDirection::Uploads, 0);
        ASSERT_TRUE(named);
        EXPECT_EQ(named->note, each.note);
    }

    document->setRemoteConflictVersion(std::nullopt);
    kilo->save();
    TenantManager::forTenant("kilo")->conflictManager()->reloadData();
    EXPECT_EQ(ledgers.rowCount(TransferDirection::Uploads), 0u);
}

// The drive's saves that wait in the command queue, as a drive whose service is away has them.
class WaitingSaves : public ScriptedVFS {
public:
    using ScriptedVFS::ScriptedVFS;
    std::vector<UnsentUpload> uploadsNotStarted() override { return unsent; }
    std::vector<UnsentUpload> unsent;
};

// Work made on the drive while the service is away is no transfer yet: it shows as waiting rows,
// counted, before what was sent earlier; a file whose upload is under way keeps its one row.
TEST_F(TransferLedgersTest, SavesWaitingUnsentAreWaitingRowsWithACountBeforeTheSentOnes)
{
    auto waiting = std::make_shared<WaitingSaves>(nullptr);
    auto factories = registry->factories();
    factories.vfs = [waiting] { return waiting; };
    factories.fileTransferManager = [this] { return std::make_shared<FileTransferManager>(*registry); };
    registry->setFactories(factories);
    ASSERT_EQ(registry->vfs(), std::static_pointer_cast<VFSService>(waiting));
    auto kilo = dao("kilo");
    auto plans = collection("kilo", "plans", "Plans", false);
    auto fileNamed = [&](const std::string& id, const std::string& name) {
        auto file = kilo->file().insertNew();
        file->setEntityID(id);
        file->setFilename(name);
        file->setParent(plans);
        return file;
    };
    auto sent = fileNamed("f0", "sent.txt"), first = fileNamed("f1", "notes.txt"), second = fileNamed("f2", "draft.txt");
    kilo->save();
    // An earlier upload, sent.
    auto uploadInfo = [](const std::shared_ptr<DBFile>& file) {
        return UserInfo{{kUserInfoTenantID, std::string("kilo")}, {"fileMID", file->objectID()}, {"filename", file->filename()}};
    };
    // The upload ledger follows the notifications from its manager's making on.
    std::dynamic_pointer_cast<FileTransferManager>(registry->fileTransferManager())->uploadManager();
    registry->notificationCenter().post(kFtmDocumentUploadScheduledNotification, uploadInfo(sent));
    registry->notificationCenter().post(kFtmDocumentUploadFinishedNotification, uploadInfo(sent));

    FileTransferLedgers ledgers(*registry);
    ASSERT_EQ(ledgers.rowCount(TransferDirection::Uploads), 1u);
    EXPECT_FALSE(ledgers.hasTransfersInFlight(TransferDirection::Uploads));

    waiting->unsent = {{"kilo", first->objectID(), "the service could not be reached"},
                       {"kilo", second->objectID(), "the service could not be reached"}};
    ASSERT_EQ(ledgers.rowCount(TransferDirection::Uploads), 3u);
    EXPECT_TRUE(ledgers.hasTransfersInFlight(TransferDirection::Uploads));
    EXPECT_EQ(ledgers.transfersCount(TransferDirection::Uploads), 2u);
    EXPECT_EQ(ledgers.rowCount(TransferDirection::Downloads), 0u);
    EXPECT_EQ(ledgers.transfersCount(TransferDirection::Downloads), 0u);
    const std::vector<std::string> names = {"notes.txt", "draft.txt", "sent.txt"};
    for (std::size_t index = 0; index < names.size(); ++index) {
        auto row = ledgers.row(TransferDirection::Uploads, index);
        ASSERT_TRUE(row) << index;
        EXPECT_EQ(row->filename, names[index]);
        EXPECT_EQ(row->tenantName, "Kilo");
        EXPECT_EQ(transferState(*row), index < 2 ? TransferState::Waiting : TransferState::Done) << names[index];
        if (index < 2) {
            EXPECT_EQ(row->reason, "the service could not be reached");
        }
    }
    EXPECT_EQ(ledgers.fullPath(TransferDirection::Uploads, 0), first->fullPath());
    EXPECT_TRUE(ledgers.rowFor(TransferDirection::Uploads, second->objectID()));

    // The first one's upload begins: its ledger row is its only row, and it is counted once.
    registry->notificationCenter().post(kFtmDocumentUploadScheduledNotification, uploadInfo(first));
    EXPECT_EQ(ledgers.rowCount(TransferDirection::Uploads), 3u);
    auto front = ledgers.row(TransferDirection::Uploads, 0);
    ASSERT_TRUE(front);
    EXPECT_EQ(front->filename, "draft.txt");
    EXPECT_EQ(transferState(*front), TransferState::Waiting);

    // A waiting file deleted meanwhile says so.
    ASSERT_TRUE(kilo->file().deleteObject(second, true));
    auto gone = ledgers.row(TransferDirection::Uploads, 0);
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->gone);
}

}  // namespace
}  // namespace quorvia::test
