#include "CoreLib/Conflicts/ConflictManager.h"
#include "CoreLib/Persistence/DBDocument.h"
#include "CoreLib/Persistence/DBFile.h"
#include "CoreLib/Persistence/TenantManager.h"
#include "UI/TransferLedgers.h"
#include "ui/PreferencesFixture.h"

namespace quorvia::test {
namespace {

// The ledgers as the transfer list reads them, over real tenant stores.
class TransferLedgersTest : public PreferencesFixture {
protected:
    void SetUp() override
    {
        PreferencesFixture::SetUp();
        auto factories = registry->factories();
        factories.conflictManager = [](const std::string& id) { return std::make_shared<ConflictManager>(id); };
        registry->setFactories(factories);
    }
};

// A start begins with empty ledgers: an open conflict still has its upload row, which goes when
// the conflict ends.
TEST_F(TransferLedgersTest, AnOpenConflictHasARowAfterARestartUntilItEnds)
{
    auto acme = dao("acme");
    auto alpha = acme->collection().findByID("alpha");
    ASSERT_TRUE(alpha);
    auto document = acme->document().insertNew();
    document->setEntityID("d1");
    document->setName("plan.txt");
    document->setVersion(2);
    document->setRemoteConflictVersion(3);
    document->setRemoteConflictFilename("plan.txt");
    auto file = acme->file().insertNew();
    file->setEntityID("d1");
    file->setFilename("plan.txt");
    file->setParent(alpha);
    file->setDocument(document);
    acme->save();

    FileTransferLedgers ledgers(*registry);
    ASSERT_EQ(ledgers.rowCount(TransferDirection::Uploads), 1u);
    EXPECT_EQ(ledgers.rowCount(TransferDirection::Downloads), 0u);
    auto row = ledgers.row(TransferDirection::Uploads, 0);
    ASSERT_TRUE(row);
    EXPECT_EQ(transferState(*row), TransferState::Conflict);
    EXPECT_EQ(row->filename, "plan.txt");
    EXPECT_EQ(row->tenantName, "Acme");
    EXPECT_EQ(row->note, "Conflict: server version 3 by someone else");
    EXPECT_TRUE(ledgers.rowFor(TransferDirection::Uploads, file->objectID()));
    EXPECT_FALSE(ledgers.row(TransferDirection::Uploads, 1));

    document->setRemoteConflictVersion(std::nullopt);
    acme->save();
    TenantManager::forTenant("acme")->conflictManager()->reloadData();
    EXPECT_EQ(ledgers.rowCount(TransferDirection::Uploads), 0u);
}

}  // namespace
}  // namespace quorvia::test
