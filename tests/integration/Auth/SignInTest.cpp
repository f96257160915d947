/*
 * Runs the sign-in from the form to the stored tenants and checks both sides of it: what the
 * client keeps in its store, registry and notifications, and what the server's journal says was
 * asked. The failing cases stop the flow at different places, from an unreachable page through a
 * refused password or code to a refused token swap, and check how far it came. A second group
 * follows the settings requests that come after a tenants answer. Faults and changed seeds are set
 * on the server before the step they are meant for.
 */
#include "SignInFixture.h"

#include "Platform/PropertyList.h"

namespace quorvia::test {
namespace {

class SignInTest : public SignInFixture {
protected:
    // The swaps the journal shows, as the user each was made for.
    std::vector<std::string> swappedUsers()
    {
        std::vector<std::string> users;
        for (const auto& entry : server.journal())
            if (entry.value("grant_type", "") == "swap_token" && entry.value("status", 0) == 200)
                users.push_back(entry.value("user", ""));
        // Sorted, because the swaps of several tenants may finish in either order.
        std::sort(users.begin(), users.end());
        return users;
    }

    std::vector<std::string> storedTenants()
    {
        std::vector<std::string> identifiers;
        // Without a general store the list is empty, as it is when nothing is stored.
        if (auto general = dao())
            for (const auto& record : general->tenant().findAll())
                identifiers.push_back(record->entityID());
        std::sort(identifiers.begin(), identifiers.end());
        return identifiers;
    }

    bool indexOfPosted(const std::string& first, const std::string& second)
    {
        auto at = [&](const std::string& name) {
            return std::find_if(posted.begin(), posted.end(), [&](const Notification& n) { return n.name == name; });
        };
        // Compares the first post of each name. A name that was not posted counts as after the
        // last one, so the result is false when the first is missing.
        return at(first) < at(second);
    }
};

TEST_F(SignInTest, EmailAndPasswordSignsInStoresTheAccountAndGivesEveryTenantAToken)
{
    ASSERT_TRUE(signIn());

    EXPECT_TRUE(indexOfPosted(kGetTenantsSuccessNotification, kLoginSuccessNotification));
    EXPECT_FALSE(wasPosted(kLoginFailNotification));
    EXPECT_EQ(storedTenants(), (std::vector<std::string>{"t1", "t2"}));
    auto account = dao()->account().findByID(kEmail);
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(account->defaultTenantID(), "t1");
    // The default tenant holds the sign-in's tokens; the other one a swapped token of its own.
    EXPECT_EQ(tenant("t1")->tokenAccess(), auth()->tokenAccess());
    EXPECT_TRUE(tenant("t2")->hasTokenAccess());
    EXPECT_NE(tenant("t2")->tokenAccess(), tenant("t1")->tokenAccess());
    EXPECT_EQ(tenant("t2")->userID(), "u2");
    EXPECT_NE(registry->tenant("t1"), nullptr);
    EXPECT_NE(registry->tenant("t2"), nullptr);
    EXPECT_TRUE(registry->userDefaults()->dateForKey(kSettingsUserLoginDate).has_value());
    // The sign-in's API session stays, for the default tenant, with the user's bearer token.
    auto clients = auth()->clients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients.back()->tenantID(), "t1");
    EXPECT_EQ(clients.back()->requestSerializer()->value(kHTTPAuthKey), tenant("t1")->authHeader());
    // One code grant for the default tenant and one swap for t2, with no repeats in between.
    EXPECT_EQ(grants(), (std::vector<std::string>{"authorization_code", "swap_token"}));
    // The log scan of the fixture's tear-down saw this run's lines.
    EXPECT_FALSE(LogScan::lines().empty());
}

TEST_F(SignInTest, OneTenantNeedsNoSwapAndThreeTenantsTwo)
{
    struct Row {
        int tenants;
        std::vector<std::string> swapped;
    };
    for (const Row& row : {Row{1, {}}, Row{3, {"u2", "u3"}}}) {
        SCOPED_TRACE(row.tenants);
        // Starting from the standard t1 and t2, one extra tenant makes three, and erasing index 1,
        // which is t2, leaves one.
        auto serverSeed = seed(row.tenants == 3 ? 1 : 0);
        if (row.tenants == 1)
            serverSeed["tenants"].erase(1);
        // The test framework has already run SetUp, so each row first takes that state down and
        // builds a new one with an empty store. The server then starts with the standard seed,
        // which the reset replaces before the sign-in.
        TearDown();
        SetUp();
        server.reset(serverSeed);
        ASSERT_TRUE(signIn());
        // The default tenant needs no swap, so the swaps are one fewer than the tenants: none for
        // one, u2 and u3 for three.
        EXPECT_EQ(swappedUsers(), row.swapped);
        EXPECT_EQ(storedTenants().size(), static_cast<std::size_t>(row.tenants));
        EXPECT_TRUE(dao()->tenant().withoutToken().empty());
        EXPECT_EQ(registry->tenants().size(), static_cast<std::size_t>(row.tenants));
    }
}

TEST_F(SignInTest, AFailedSwapStillEndsInSuccessWithTheOtherTenants)
{
    server.reset(seed(1));
    // Matching on the body lets the authorization_code grant through, though it goes to the same
    // path, and refuses the swap.
    server.addFault({{"method", "POST"}, {"path", "/auth/token"}, {"body-contains", "grant_type=swap_token"},
                     {"status", 400}, {"body", "{\"error\":\"invalid_grant\"}"}, {"content-type", "application/json"}});

    ASSERT_TRUE(signIn());

    EXPECT_TRUE(wasPosted(kSwapTokensFailNotification));
    EXPECT_FALSE(wasPosted(kLoginFailNotification));
    // The tenants are stored even where their swap failed; what is missing is the token.
    EXPECT_EQ(storedTenants(), (std::vector<std::string>{"t1", "t2", "t3"}));
    // The refused swap's tenant (and any swap cancelled with it) stays without a token.
    EXPECT_FALSE(dao()->tenant().withoutToken().empty());
    EXPECT_TRUE(tenant("t1")->hasTokenAccess());
}

TEST_F(SignInTest, SecondFactorRightCodeSignsInAndWrongCodeGivesNoCode)
{
    server.reset(seed(0, true));
    // The fault lies in the form step, so no code reaches the authentication manager, which
    // explains the empty posted list and store below.
    EXPECT_EQ(formCode(kPassword, std::string("000000")), std::nullopt);
    EXPECT_TRUE(posted.empty());
    EXPECT_TRUE(storedTenants().empty());

    ASSERT_TRUE(signIn(kPassword, std::string(kSecondFactor)));
    EXPECT_EQ(storedTenants(), (std::vector<std::string>{"t1", "t2"}));
}

TEST_F(SignInTest, WrongPasswordGivesNoCodeAndStoresNothing)
{
    EXPECT_EQ(formCode("not-the-password", std::nullopt), std::nullopt);
    EXPECT_TRUE(posted.empty());
    EXPECT_TRUE(storedTenants().empty());
    // The token endpoint was never asked, because there was no code to trade.
    EXPECT_TRUE(grants().empty());
}

TEST_F(SignInTest, UsedCodeFailsAtOnceWithoutAskingAgain)
{
    auto code = formCode(kPassword, std::nullopt);
    ASSERT_TRUE(code);
    ASSERT_TRUE(signInWithCode(*code));
    // The first sign-in's success is still in the list and would make signInWithCode report the
    // second as successful.
    posted.clear();

    // A code is good for one use: the grant is refused and not asked again.
    EXPECT_FALSE(signInWithCode(*code));
    EXPECT_TRUE(wasPosted(kAuthenticationFailNotification));
    EXPECT_TRUE(wasPosted(kLoginFailNotification));
    // The journal covers both attempts. A single authorization_code after the swap shows that the
    // refused grant was sent once.
    EXPECT_EQ(grants(), (std::vector<std::string>{"authorization_code", "swap_token", "authorization_code"}));
}

TEST_F(SignInTest, AuthenticationHostDownMakesTheSignInWaitThenSucceed)
{
    auto code = formCode(kPassword, std::nullopt);
    ASSERT_TRUE(code);
    // Set after formCode, so the form works as usual and the first two token requests are dropped.
    server.addFault({{"method", "POST"}, {"path", "/auth/token"}, {"drop", true}, {"times", 2}});

    // Taken from the main queue's clock, which is the one the sign-in's waiting moves, and not
    // from real time.
    const double begin = mainQueue().now();
    ASSERT_TRUE(signInWithCode(*code));

    EXPECT_FALSE(wasPosted(kAuthenticationFailNotification));
    // The sign-in waited with the back-off (the HTTP layer may ask once more on a dropped
    // reused connection by itself) instead of failing.
    EXPECT_GE(mainQueue().now() - begin, 5.0);
    EXPECT_EQ(grants(), (std::vector<std::string>{"fault", "fault", "authorization_code", "swap_token"}));
}

TEST_F(SignInTest, SignInPageUnreachableGivesNoCookie)
{
    // The cookie callback still has to come: formCode expects an answer within its limit, and just
    // the cookie in it is missing.
    server.stop();
    EXPECT_EQ(formCode(kPassword, std::nullopt), std::nullopt);
    EXPECT_TRUE(posted.empty());
}

TEST_F(SignInTest, ASecondSignInWhileOneIsQueuedIsTheSameOperation)
{
    auto code = formCode(kPassword, std::nullopt);
    ASSERT_TRUE(code);
    auto first = auth()->login(*code);
    // The differing code starts no second operation; the caller gets the one already queued.
    auto second = auth()->login("another-code");
    EXPECT_EQ(first, second);
    EXPECT_TRUE(auth()->isLoginInProcess());
    ASSERT_TRUE(runUntilFinished(first, 120));
    EXPECT_FALSE(auth()->isLoginInProcess());
    // This test calls login itself, so it also has to do what signInWithCode does at the end: tell
    // the log scan the new tokens.
    rememberTokens();
}

TEST_F(SignInTest, SigningInAgainToAStoredAccountAddsNothing)
{
    ASSERT_TRUE(signIn());
    posted.clear();

    ASSERT_TRUE(signIn());
    auto* tenants = lastPosted(kGetTenantsSuccessNotification);
    ASSERT_NE(tenants, nullptr);
    // The server's answer brought nothing new, and the stored tenants still count as valid.
    EXPECT_EQ(boolValue(tenants->userInfo, "allTenantsAlreadyExist"), true);
    EXPECT_EQ(boolValue(tenants->userInfo, "accountTenantsAreInvalid"), false);
    // The second sign-in leaves one API session, not one for each sign-in.
    EXPECT_EQ(auth()->clients().size(), 1u);
    EXPECT_EQ(dao()->account().findAll().size(), 1u);
}

}  // namespace
}  // namespace quorvia::test

namespace quorvia::test {
namespace {

// Deriving takes over the helpers alone; the tests written for SignInTest are not run again for
// this class.
class TenantSettingsFetchTest : public SignInTest {
protected:
    std::vector<std::string> settingsReads()
    {
        std::vector<std::string> reads;
        // Matches on the path and not on the status, so a failed settings request would count too.
        for (const auto& request : apiRequests())
            if (request.find("/settings") != std::string::npos)
                reads.push_back(request);
        return reads;
    }
};

TEST_F(TenantSettingsFetchTest, EveryTenantsAnswerFetchesTheSettingsOfTenantsWithATokenAtMostOnceAMinute)
{
    ASSERT_TRUE(signIn());
    // At the sign-in's tenants answer only the default tenant has a token.
    ASSERT_TRUE(mainLoop->runUntil([&] { return settingsReads().size() == 1; }, 30));
    EXPECT_EQ(settingsReads(), std::vector<std::string>{"GET tenant/t1/settings 200 t1"});
    auto settings = std::dynamic_pointer_cast<TenantSettings>(TenantManager::forTenant("t1", *registry)->settings());
    ASSERT_NE(settings, nullptr);
    // The journal can show the request before the client has taken in the answer, so the parsed
    // value needs a wait of its own.
    ASSERT_TRUE(mainLoop->runUntil([&] { return settings->archiving().has_value(); }, 30));
    EXPECT_TRUE(settings->archiving()->enabled);

    ASSERT_TRUE(runUntilFinished(auth()->retrieveTenants()));
    // Asked again within the interval, the tenants answer leads to no further settings request.
    EXPECT_EQ(settingsReads().size(), 1u);

    mainLoop->advance(TenantSettings::kRetrievalInterval + 1);
    ASSERT_TRUE(runUntilFinished(auth()->retrieveTenants()));
    // Past the interval both tenants have a token and are due: the 1 read so far plus 2 makes 3.
    ASSERT_TRUE(mainLoop->runUntil([&] { return settingsReads().size() == 3; }, 30));
    EXPECT_THAT(settingsReads(), ::testing::Contains("GET tenant/t2/settings 200 t2"));
}

}  // namespace
}  // namespace quorvia::test
