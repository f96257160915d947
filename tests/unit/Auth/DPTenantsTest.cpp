/*
 * Hands ready-made tenants answers to DPTenants and checks what they change in the general store
 * and which notification comes out. No request is sent: the answer goes straight into
 * processResponse, then the main queue is run, and the test reads the store and the collected
 * notifications. The same answer is treated differently inside and outside a sign-in, so that
 * choice is a parameter of each run. Entries are matched to stored data by tenant ID, user ID and
 * e-mail address, which is why the helpers here and in the fixture use the same patterns.
 */
#include "AuthFixture.h"

#include "CoreLib/DataProvider/AuthManager/AuthManager.h"
#include "CoreLib/DataProvider/AuthManager/DPTenants.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"
#include "CoreLib/Persistence/DBAccount.h"
#include "CoreLib/Persistence/GeneralStore.h"

namespace quorvia::test {
namespace {

using Json = nlohmann::json;

// The user ID follows the pattern of addTenant, "user-" plus the ID, so by default an entry
// belongs to the same person as the stored tenant.
Json tenantEntry(const std::string& id, const std::string& name, const std::string& role = "member",
                 bool expired = false, bool cancelled = false)
{
    return {{"id", id},
            {"name", name},
            {"status", "active"},
            {"expired", expired},
            {"cancelled", cancelled},
            {"mfa-enforced", false},
            {"user", {{"id", "user-" + id}, {"email", "ann@example.com"}, {"role", role}}}};
}

// The default tenant is t1 whatever the list holds, so it can name a tenant that is not in the
// answer.
Json answer(std::vector<Json> tenants) { return {{"tenants", tenants}, {"default-tenant-id", "t1"}}; }

// What a tenants answer does to the general store, outside and inside the sign-in.
class DPTenantsTest : public AuthFixture {
protected:
    void SetUp() override
    {
        AuthFixture::SetUp();
        // Without a center of its own the registry leaves the results to the default center, which
        // is observed below.
        registry.setNotificationCenter(nullptr);
        manager = AuthManager::create(registry);
        // Success and failure go into one list, so a size of 1 also proves that the other was not
        // posted.
        for (const char* name : {kGetTenantsSuccessNotification, kGetTenantsFailNotification})
            NotificationCenter::defaultCenter().addObserver(this, name, [this](const Notification& notification) {
                posted.push_back(notification);
            });
    }
    // The observers capture this fixture, while the default center outlives it.
    void TearDown() override { NotificationCenter::defaultCenter().removeObserver(this); }

    void process(const Json& body, bool signIn)
    {
        auto retrieval = std::make_shared<DPTenants>(manager, signIn);
        retrieval->processResponse(body);
        // The results are looked at after the queue has run, so steps that the processing left
        // there are included.
        mainQueue->runPending();
    }

    // Not saved yet: callers link a tenant to it and then save both. The address is the one
    // tenantEntry puts into its entries.
    std::shared_ptr<DBAccount> storeAccount()
    {
        auto account = GeneralStore::daoOf(registry)->account().insertNew();
        account->setEntityID("ann@example.com");
        return account;
    }

    std::shared_ptr<AuthManager> manager;
    std::vector<Notification> posted;
};

TEST_F(DPTenantsTest, FirstSignInWithNoUsableTenantFailsAndStoresNothing)
{
    // No tenants at all, just an expired one, and just a guest: all three count as having nothing
    // usable and are reported alike.
    for (const auto& tenants : {std::vector<Json>{}, std::vector<Json>{tenantEntry("t1", "Acme", "member", true)},
                                std::vector<Json>{tenantEntry("t1", "Acme", "guest")}}) {
        posted.clear();
        process(answer(tenants), true);
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].name, kGetTenantsFailNotification);
        EXPECT_EQ(boolValue(posted[0].userInfo, "allTenantsExpired"), true);
        // Not even the account may remain, or the next pass and the next sign-in would no longer
        // be a first one.
        EXPECT_TRUE(GeneralStore::daoOf(registry)->account().isEmpty());
        EXPECT_TRUE(GeneralStore::daoOf(registry)->tenant().isEmpty());
    }
}

TEST_F(DPTenantsTest, SignInToAnAccountWhoseTenantsAreStoredAddsNothingAndDropsItsSession)
{
    auto account = storeAccount();
    addTenant("t1", "Acme")->setAccount(account);
    GeneralStore::daoOf(registry)->save();
    // Stands for the session that a sign-in adds for its account; it is the one expected to be
    // gone afterwards.
    manager->addClient(QVHTTPSessionManager::create("http://127.0.0.1:1/api/"));
    const auto sessions = manager->clients().size();

    process(answer({tenantEntry("t1", "Acme")}), true);

    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(boolValue(posted[0].userInfo, "allTenantsAlreadyExist"), true);
    EXPECT_EQ(boolValue(posted[0].userInfo, "accountTenantsAreInvalid"), false);
    EXPECT_EQ(stringValue(posted[0].userInfo, "blockedTenantName"), "");
    // The account already has its session, so the extra one goes and the count falls by exactly
    // one.
    EXPECT_EQ(manager->clients().size(), sessions - 1);

    // Only guest tenants while another account is stored: reported with the first tenant's name.
    posted.clear();
    process(answer({tenantEntry("g1", "Guesthouse", "guest")}), true);
    ASSERT_EQ(posted.size(), 1u);
    // With another account stored, the same kind of answer that gave allTenantsExpired on a first
    // sign-in is reported through this flag.
    EXPECT_EQ(boolValue(posted[0].userInfo, "accountTenantsAreInvalid"), true);
    EXPECT_EQ(stringValue(posted[0].userInfo, "blockedTenantName"), "Guesthouse");
    EXPECT_EQ(tenant("g1"), nullptr);
}

TEST_F(DPTenantsTest, RenamedTenantGetsANewFolderNameAndTheDriveIsTold)
{
    auto account = storeAccount();
    auto stored = addTenant("t1", "Acme");
    stored->setAccount(account);
    // Has to equal the user ID in the entry; with a different one the new name would not be taken
    // over, as the last test shows.
    stored->setUserID("user-t1");
    GeneralStore::daoOf(registry)->save();

    process(answer({tenantEntry("t1", "Acme Group")}), false);

    EXPECT_EQ(tenant("t1")->name(), "Acme Group");
    // The folder name follows the display name, so paths below it change; that is why the drive's
    // index is reset and the root refreshed.
    EXPECT_EQ(tenant("t1")->filename(), "Acme Group");
    EXPECT_TRUE(recorder->contains("vfs.resetPathIndex"));
    EXPECT_TRUE(recorder->contains("workspace.refreshRootPath"));
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].name, kGetTenantsSuccessNotification);
    EXPECT_EQ(boolValue(posted[0].userInfo, "partOfLoginProcess"), false);
}

TEST_F(DPTenantsTest, NewCancelledTenantIsNotStoredAndAStoredOneBecomesInvalid)
{
    auto account = storeAccount();
    auto stored = addTenant("t1", "Acme");
    stored->setAccount(account);
    stored->setUserID("user-t1");
    GeneralStore::daoOf(registry)->save();

    // Three cases in one answer: t1 is stored and now cancelled, t9 is cancelled and unknown, t2
    // is new and usable.
    process(answer({tenantEntry("t1", "Acme", "member", false, true), tenantEntry("t9", "Gone", "member", false, true),
                    tenantEntry("t2", "Beta")}),
            false);

    EXPECT_EQ(tenant("t9"), nullptr);
    EXPECT_FALSE(inTable("t9"));
    // The stored tenant keeps its record and is just marked, while the unknown cancelled one
    // leaves no trace.
    EXPECT_FALSE(tenant("t1")->valid());
    EXPECT_TRUE(tenant("t1")->cancelled());
    ASSERT_NE(tenant("t2"), nullptr);
    EXPECT_TRUE(inTable("t2"));
    // The new tenant is tied to the account already stored under the entry's address.
    EXPECT_EQ(tenant("t2")->account()->entityID(), "ann@example.com");
}

TEST_F(DPTenantsTest, TenantOfAnotherPersonKeepsItsDataButFollowsTheValidity)
{
    auto stored = addTenant("t1", "Acme");
    // Differs from the "user-t1" of the entry, so the answer speaks for somebody else.
    stored->setUserID("someone-else");
    GeneralStore::daoOf(registry)->save();

    process(answer({tenantEntry("t1", "Renamed", "member", true)}), false);

    EXPECT_FALSE(tenant("t1")->valid());
    EXPECT_EQ(tenant("t1")->name(), "Acme");
    // Neither the name nor the expired mark is copied from the other person's entry; the tenant
    // merely stops being valid.
    EXPECT_FALSE(tenant("t1")->expired());
}

}  // namespace
}  // namespace quorvia::test
