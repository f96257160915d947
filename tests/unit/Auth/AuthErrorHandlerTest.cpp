/*
 * Feeds refused-request bodies and token notifications to an AuthErrorHandler and checks what
 * follows from them. A refusal enters through processAuthError with the request's authorisation
 * header, by which the handler finds the tenant; refresh results enter through the notification
 * center. The effects are read back from four places: the stored tenant record, the registry's
 * tenant table, the ordered event list of the shared recorder, and the alerts, which stay open
 * until a test closes them. Tenants must be stored before a refusal is sent, because their access
 * token is what ties the header to them.
 */
#include "AuthFixture.h"

#include "CoreLib/Base/Constants.h"
#include "CoreLib/Base/Localisation/LocalizationHub.h"
#include "CoreLib/Persistence/DBAccount.h"
#include "CoreLib/Persistence/DBTenant.h"
#include "CoreLib/Persistence/GeneralStore.h"

namespace quorvia::test {
namespace {

class AuthErrorHandlerTest : public AuthFixture {
protected:
    void SetUp() override
    {
        // The base set-up comes first: it gives the registry the factories and the center that the
        // handler is built on.
        AuthFixture::SetUp();
        handler = std::make_shared<AuthErrorHandler>(registry, actions);
        handler->setup();
        // Stops go into the same recorder as the scripted services, so a test can check their
        // order against drive and workspace events.
        handler->setTimelineStopper([this](const std::string& id) { recorder->record("timeline.stop " + id); });
    }

    void answer401(const std::string& tenantID, const std::string& body)
    {
        // Matches the access token that addTenant stores, "token-" plus the ID; for "t1" the
        // header is "Bearer token-t1".
        handler->processAuthError("Bearer token-" + tenantID, body);
    }

    bool recorded(const std::string& event) { return recorder->contains(event); }

    std::shared_ptr<AuthErrorHandler> handler;
};

TEST_F(AuthErrorHandlerTest, BodiesAreToldApartWholeAndExactly)
{
    EXPECT_EQ(authErrorReason("Unknown or expired token"), AuthErrorReason::ExpiredToken);
    EXPECT_EQ(authErrorReason("Tenant has expired"), AuthErrorReason::TenantExpired);
    EXPECT_EQ(authErrorReason("Access is blocked"), AuthErrorReason::AccessBlocked);
    EXPECT_EQ(authErrorReason("Two-factor authentication enforced"), AuthErrorReason::TwoFactorEnforced);
    // An empty body, a JSON body, a trailing newline and a lower-case first letter each fail to
    // match, so neither trimming nor case folding may be added to the comparison.
    for (const char* other : {"", "{\"error\":\"x\"}", "Access is blocked\n", "access is blocked"})
        EXPECT_EQ(authErrorReason(other), AuthErrorReason::Unrecognized) << other;
}

TEST_F(AuthErrorHandlerTest, ExpiredOrUnknownTokensAreRefreshedAndUnknownHoldersIgnored)
{
    addTenant("t1", "Acme");
    addTenant("t2", "Beta");
    ASSERT_TRUE(inTable("t1"));

    answer401("t1", kAuthErrorExpiredToken);
    answer401("t2", "");                        // unrecognised: a warning and a refresh
    handler->processAuthError("Bearer gone", kAuthErrorTenantExpired);  // already replaced
    handler->processAuthError("Basic Y2xpZW50OnNlY3JldA==", kAuthErrorExpiredToken);  // the token endpoint

    // The whole list is compared, which also proves that the last two calls caused nothing,
    // although one of them carried a body that would hold a known tenant.
    EXPECT_EQ(events(), (std::vector<std::string>{"auth.refresh t1", "auth.refresh t2"}));
    // A refused token says nothing about the tenant itself, so the record stays valid while the
    // refresh is under way.
    EXPECT_TRUE(tenant("t1")->valid());
    EXPECT_TRUE(alerts->presented.empty());
}

TEST_F(AuthErrorHandlerTest, ExpiredOrBlockedTenantIsHeldWhileOthersRemain)
{
    struct Row {
        const char* tenantID;
        const char* body;
        const char* alert;
    };
    const Row rows[] = {{"t1", kAuthErrorTenantExpired, "alert.user.removed.title"},
                        {"t2", kAuthErrorAccessBlocked, "alert.user.blocked.title"}};
    addTenant("t1", "Acme");
    addTenant("t2", "Beta");
    // Stays usable throughout. Without it, the refusal of the second row would hit the last usable
    // tenant and end in a logout.
    addTenant("keep", "Gamma");
    ASSERT_TRUE(inTable("t1"));

    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.body);
        answer401(row.tenantID, row.body);
        answer401(row.tenantID, row.body);  // while its alert is open: ignored

        // Both bodies leave the same marks on the record, a blocked tenant being marked expired as
        // well; just the alert title tells them apart.
        EXPECT_TRUE(tenant(row.tenantID)->expired());
        EXPECT_FALSE(tenant(row.tenantID)->valid());
        EXPECT_TRUE(tenant(row.tenantID)->heldAfterRefusal());
        EXPECT_TRUE(tenant(row.tenantID)->lastTokenCheckDate().has_value());
        EXPECT_TRUE(recorded(std::string("timeline.stop ") + row.tenantID));
        // Held means kept: the timeline stops, but the tenant is not torn down and stays in the
        // table.
        EXPECT_FALSE(recorded(std::string("tenant.tearDown ") + row.tenantID));
        EXPECT_TRUE(inTable(row.tenantID));
        // Alerts add up over the rows: one after the two refusals of t1, two after those of t2.
        // The assertion also guards the index below.
        ASSERT_EQ(alerts->presented.size(), i + 1);
        EXPECT_EQ(alerts->presented[i].identifier, row.alert);
        EXPECT_NE(alerts->presented[i].message.find(tenant(row.tenantID)->name()), std::string::npos);
        // The ID is in this set while the alert is open, which is what silences the second
        // refusal; closing the alert takes it out again.
        EXPECT_TRUE(handler->expiredTenants().count(row.tenantID));

        alerts->closeAll();
        // Runs what the closing of the alert may have left on the main queue before the set is
        // looked at.
        mainQueue->runPending();
        EXPECT_FALSE(handler->expiredTenants().count(row.tenantID));
        // Held: a refusal after the alert was closed tells nobody again.
        answer401(row.tenantID, row.body);
        EXPECT_EQ(alerts->presented.size(), i + 1);
    }
    EXPECT_FALSE(recorded("auth.logout"));
    EXPECT_TRUE(tenant("keep")->valid());
    EXPECT_TRUE(inTable("keep"));
}

// A held tenant's alert stops being true when the service lets the tenant in again (announced as
// a renewed sign-in): it is withdrawn; a later refusal shows one of the same key, which replaces
// any still open. Another tenant's return withdraws nothing of it.
TEST_F(AuthErrorHandlerTest, AHeldTenantsAlertIsWithdrawnWhenTheTenantIsLetInAgain)
{
    addTenant("t1", "Acme");
    // A second usable tenant keeps the refusal below from becoming a logout.
    addTenant("keep", "Gamma");
    answer401("t1", kAuthErrorAccessBlocked);
    ASSERT_EQ(alerts->presented.size(), 1u);
    EXPECT_EQ(alerts->presented[0].key, AuthErrorHandler::alertKeyOf("t1"));
    // Keys must differ per tenant, or the return of one would withdraw the alert of another.
    EXPECT_NE(AuthErrorHandler::alertKeyOf("t1"), AuthErrorHandler::alertKeyOf("keep"));

    center.post(kRefreshTokenSuccessNotification, {{"uuid", std::string("u")}, {"tenantID", std::string("keep")}});
    // The success withdraws by the key of the tenant it names, even though "keep" never had an
    // alert; the open alert of t1 is not touched.
    EXPECT_EQ(alerts->withdrawn, std::vector<std::string>{AuthErrorHandler::alertKeyOf("keep")});
    // As the tenants' check does when the service answers for it again.
    auto record = tenant("t1");
    // The record is put right and saved before the success is posted, so the handler meets a
    // tenant that is already let in.
    record->setHeldAfterRefusal(false);
    record->setExpired(false);
    record->setValid(true);
    ASSERT_TRUE(GeneralStore::daoOf(registry)->save());
    center.post(kRefreshTokenSuccessNotification, {{"uuid", std::string("u")}, {"tenantID", std::string("t1")}});
    EXPECT_EQ(alerts->withdrawn.back(), AuthErrorHandler::alertKeyOf("t1"));
    EXPECT_FALSE(handler->expiredTenants().count("t1"));

    // With the held mark cleared, a refusal is news again. A tenant still held would have stayed
    // silent here.
    answer401("t1", kAuthErrorTenantExpired);
    ASSERT_EQ(alerts->presented.size(), 2u) << "blocked again later: told again";
    EXPECT_EQ(alerts->presented[1].key, AuthErrorHandler::alertKeyOf("t1"));
}

TEST_F(AuthErrorHandlerTest, LastUsableTenantBlockedLogsOutWithTheNote)
{
    // The sole tenant, so its refusal leaves none usable and the handler asks for a logout.
    addTenant("t1", "Acme");
    answer401("t1", kAuthErrorAccessBlocked);

    EXPECT_TRUE(recorded("auth.logout"));
    // The handler leaves the tenant standing and just requests the logout.
    EXPECT_FALSE(recorded("tenant.tearDown t1"));
    ASSERT_EQ(alerts->presented.size(), 1u);
    // The note is set off by a blank line and must be the very end of the message, not merely
    // somewhere in it.
    const std::string note = "\n\n" + L("invalid.account.logout", "Errors");
    const std::string& message = alerts->presented[0].message;
    // Guards the unsigned subtraction below: a message shorter than the note would wrap round and
    // make substr throw.
    ASSERT_GE(message.size(), note.size());
    EXPECT_EQ(message.substr(message.size() - note.size()), note);
}

TEST_F(AuthErrorHandlerTest, TwoFactorEnforcementKeepsTheTenantForItsProbeAndReportsOnce)
{
    addTenant("t1", "Acme");
    // Remains usable, so enforcement on t1 leads to no logout in the exact event list below.
    addTenant("t2", "Beta");
    ASSERT_TRUE(inTable("t1"));

    answer401("t1", kAuthError2FAEnforced);
    answer401("t1", kAuthError2FAEnforced);

    auto record = tenant("t1");
    EXPECT_TRUE(record->mfaEnforced());
    EXPECT_TRUE(record->invalidDueToMFA());
    EXPECT_TRUE(record->lastTokenCheckDate().has_value());
    EXPECT_FALSE(record->valid());
    EXPECT_TRUE(inTable("t1"));
    // Two refusals, one run of effects: the timeline stops, then the drive's path index is reset
    // and the workspace root refreshed.
    EXPECT_EQ(events(), (std::vector<std::string>{"timeline.stop t1", "vfs.resetPathIndex", "workspace.refreshRootPath"}));
    ASSERT_EQ(alerts->presented.size(), 1u);
    EXPECT_EQ(alerts->presented[0].identifier, "alert.2fa.enforced.title");

    // Expired later while still blocked by enforcement: marked, but kept for its probe.
    answer401("t1", kAuthErrorTenantExpired);
    EXPECT_TRUE(tenant("t1")->expired());
    EXPECT_TRUE(inTable("t1"));
}

TEST_F(AuthErrorHandlerTest, ALostSignInKeepsEveryTenantAndTellsOnceUntilANewSignInRenewsIt)
{
    auto general = GeneralStore::daoOf(registry);
    auto account = general->account().insertNew();
    account->setEntityID("ann@example.com");
    // Both tenants share one account, which is what lets a renewal of t1 bring t2 back at the end.
    // The link is made after addTenant has saved, hence the second save.
    addTenant("t1", "Acme")->setAccount(account);
    addTenant("t2", "Beta")->setAccount(account);
    ASSERT_TRUE(general->save());
    // The swapTokenFailed flag is what turns a failed refresh into a lost sign-in; the first post
    // below leaves it out and has no effect.
    const UserInfo swapFailedFor1{{"uuid", std::string("u")}, {"tenantID", std::string("t1")}, {"swapTokenFailed", true}};
    const UserInfo swapFailedFor2{{"uuid", std::string("u")}, {"tenantID", std::string("t2")}, {"swapTokenFailed", true}};

    center.post(kRefreshTokenFailNotification, {{"uuid", std::string("u")}, {"tenantID", std::string("t1")}});
    EXPECT_TRUE(events().empty());  // neither a failed swap nor a reported tenant: only logged
    EXPECT_FALSE(handler->signInLost("t1"));

    // Refresh and swap refused, again and again, for one tenant and then for the last one.
    center.post(kRefreshTokenFailNotification, swapFailedFor1);
    center.post(kRefreshTokenFailNotification, swapFailedFor1);
    answer401("t1", kAuthErrorExpiredToken);  // no new refresh: only a new sign-in helps
    center.post(kRefreshTokenFailNotification, swapFailedFor2);
    EXPECT_TRUE(events().empty()) << "nothing torn down, nobody signed out";
    for (const char* id : {"t1", "t2"}) {
        EXPECT_TRUE(inTable(id)) << id;
        // The loss is kept in the handler and not on the record: the tenants stay valid and in the
        // table.
        EXPECT_TRUE(tenant(id)->valid()) << id;
        EXPECT_TRUE(handler->signInLost(id)) << id;
    }
    // Three failed swaps and one refusal give two alerts, since t1 is told of once however often
    // it fails.
    ASSERT_EQ(alerts->presented.size(), 2u) << "one notice per tenant";
    EXPECT_EQ(alerts->presented[0].identifier, "invalid.account.title");
    EXPECT_NE(alerts->presented[0].message.find(L("invalid.account.changes.kept", "Errors")), std::string::npos);
    // Nobody is signed out, so the logout note must not appear, even when the last tenant is lost.
    EXPECT_EQ(alerts->presented[0].message.find(L("invalid.account.logout", "Errors")), std::string::npos);

    // A new sign-in renews t1 (announced as a refresh): the account's other lost tenant swaps with it.
    center.post(kRefreshTokenSuccessNotification, {{"uuid", std::string("u")}, {"tenantID", std::string("t1")}});
    EXPECT_FALSE(handler->signInLost("t1"));
    // Just t2 is refreshed: t1 was the tenant renewed, so asking for it again would be needless.
    EXPECT_EQ(events(), std::vector<std::string>{"auth.refresh t2"});
    // With the loss cleared, an expired token leads to a refresh again, unlike the same refusal
    // above.
    answer401("t1", kAuthErrorExpiredToken);
    EXPECT_TRUE(recorded("auth.refresh t1"));
}

}  // namespace
}  // namespace quorvia::test
