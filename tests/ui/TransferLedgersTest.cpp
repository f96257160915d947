#include "CoreLib/Conflicts/ConflictManager.h"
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

}  // namespace
}  // namespace quorvia::test
