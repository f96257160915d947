#include "ServiceTest.h"

namespace quorvia::test {
namespace {

// Ann has a second factor, a password with non-ASCII and form-special characters, and three
// tenants; a fourth tenant knows her only as a guest.
class ServiceSignInTest : public ServiceTest {
protected:
    static constexpr const char* kPassword = "pä ss&=+%#wörd";

    Json seed() override {
        Json seed = RefServerFixture::standardSeed();
        seed["accounts"] = {{{"email", "ann@example.com"}, {"password", kPassword}, {"second-factor", "246810"},
                             {"default-tenant", "t2"}},
                            {{"email", "zoe@example.com"}, {"password", "zoe"}}};
        seed["tenants"] = {
            {{"id", "t1"}, {"name", "Acme"}, {"users", {{{"id", "u1"}, {"account", "ann@example.com"}}}}},
            {{"id", "t2"}, {"name", "Beta"}, {"users", {{{"id", "u2"}, {"account", "ann@example.com"}}}}},
            {{"id", "t3"}, {"name", "Gamma"}, {"users", {{{"id", "u3"}, {"account", "ann@example.com"}}}}},
            {{"id", "t4"}, {"name", "Delta"},
             {"users", {{{"id", "u4"}, {"account", "ann@example.com"}, {"role", "guest"}},
                        {{"id", "z4"}, {"account", "zoe@example.com"}}}}},
        };
        return seed;
    }

    Reply swap(const std::string& accessToken, const std::string& userID) {
        return api().token("grant_type=swap_token&access_token=" + accessToken + "&user_id=" + userID);
    }
};

TEST_F(ServiceSignInTest, FormWithSecondFactorThenCodeThenTokensThenSwapForEveryTenant) {
    // Step 1: the cookie, with the client and the redirect percent-encoded in the query.
    httplib::Client auth("127.0.0.1", server.port());
    auth.set_basic_auth(RefServerFixture::kClientID, RefServerFixture::kClientSecret);
    std::string query = "/auth/login?client_id=" + ServiceClient::encode(RefServerFixture::kClientID) +
                        "&redirect_uri=" + ServiceClient::encode(redirectURI()) + "&response_type=code";
    auto page = auth.Get(query.c_str());
    ASSERT_TRUE(page);
    std::string setCookie = page->get_header_value("Set-Cookie");
    ASSERT_NE(setCookie.find("qvsid="), std::string::npos);
    // The client sends the whole header value back, attributes and other cookies included.
    httplib::Headers cookie = {{"Cookie", setCookie + ", other=1; Path=/"}};

    // Step 2: UTF-8 percent-encoded password; the redirect and client arrive encoded too.
    httplib::Client form("127.0.0.1", server.port());
    form.set_follow_location(true);
    std::string credentials = "email=ann%40example.com&password=" + ServiceClient::encode(kPassword) +
                              "&response_type=code&redirect_uri=" + ServiceClient::encode(redirectURI()) +
                              "&login=&client_id=" + ServiceClient::encode(RefServerFixture::kClientID);
    auto step2 = form.Post("/auth/login", cookie, credentials, "application/x-www-form-urlencoded");
    ASSERT_TRUE(step2);
    EXPECT_NE(step2->body.find("name=\"totp_value\""), std::string::npos);

    // Step 3 and 4: the code, then the grant; the code is the last parameter of the final URL.
    auto step3 = form.Post("/auth/login", cookie, "totp_value=246810", "application/x-www-form-urlencoded");
    ASSERT_TRUE(step3);
    auto grant = form.Post("/auth/login", cookie, "grant=", "application/x-www-form-urlencoded");
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->status, 200);  // the "/oauth/" page is served
    ASSERT_EQ(grant->location.rfind(redirectURI() + "?code=", 0), 0u) << grant->location;
    std::string code = grant->location.substr(grant->location.rfind('=') + 1);
    ASSERT_FALSE(code.empty());

    // Code grant: the default tenant's tokens.
    Json tokens = exchangeCode(code);
    ASSERT_TRUE(tokens.contains("access_token")) << tokens;
    EXPECT_EQ(tokens["token_type"], "Bearer");
    std::string userToken = tokens["access_token"];
    EXPECT_EQ(api().get("tenant/t2/settings", userToken).status, 200);

    // Tenants: the whole account, guests included, each with its own user id.
    Json tenants = api().get("tenants", userToken).json();
    EXPECT_EQ(tenants["default-tenant-id"], "t2");
    ASSERT_EQ(tenants["tenants"].size(), 4u);
    std::map<std::string, Json> byID;
    for (const auto& tenant : tenants["tenants"]) byID[tenant["id"]] = tenant;
    EXPECT_EQ(byID["t1"]["user"]["id"], "u1");
    EXPECT_EQ(byID["t4"]["user"]["role"], "guest");
    EXPECT_EQ(byID["t3"]["user"]["email"], "ann@example.com");

    // Swap for every further tenant; each token speaks for its own tenant only.
    for (const auto& [tenant, user] : std::map<std::string, std::string>{{"t1", "u1"}, {"t3", "u3"}}) {
        Reply swapped = swap(userToken, user);
        ASSERT_EQ(swapped.status, 200) << swapped.body;
        std::string tenantToken = swapped.json()["access_token"];
        EXPECT_EQ(api().get("tenant/" + tenant + "/settings", tenantToken).status, 200);
        EXPECT_EQ(api().get("tenant/t2/settings", tenantToken).status, 403);
        // Any tenant token of the account lists the account's tenants.
        EXPECT_EQ(api().get("tenants", tenantToken).json()["tenants"].size(), 4u);
    }

    // Codes are single use: a second exchange is refused with 400, never 401.
    Reply again = api().token("grant_type=authorization_code&redirect_uri=" + ServiceClient::encode(redirectURI()) +
                              "&code=" + code);
    EXPECT_EQ(again.status, 400);
}

TEST_F(ServiceSignInTest, FormRefusals) {
    EXPECT_EQ(formSignIn("ann@example.com", "wrong", "246810"), "") << "wrong password";
    EXPECT_EQ(formSignIn("nobody@example.com", kPassword, "246810"), "") << "unknown e-mail";
    EXPECT_EQ(formSignIn("ann@example.com", kPassword, "000000"), "") << "wrong second factor";
    EXPECT_EQ(formSignIn("ann@example.com", kPassword, ""), "") << "empty second factor";
    EXPECT_NE(formSignIn("ann@example.com", kPassword, "246810"), "") << "right after wrong ones";
    EXPECT_NE(formSignIn("zoe@example.com", "zoe"), "") << "no second factor: the grant follows at once";

    // Without client credentials, or for a foreign redirect, there is no cookie.
    httplib::Client anonymous("127.0.0.1", server.port());
    std::string query = "/auth/login?client_id=" + std::string(RefServerFixture::kClientID) +
                        "&redirect_uri=" + ServiceClient::encode(redirectURI()) + "&response_type=code";
    auto refused = anonymous.Get(query.c_str());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_FALSE(refused->has_header("Set-Cookie"));
    anonymous.set_basic_auth(RefServerFixture::kClientID, RefServerFixture::kClientSecret);
    std::string foreign = "/auth/login?client_id=" + std::string(RefServerFixture::kClientID) +
                          "&redirect_uri=" + ServiceClient::encode("http://evil.example/oauth/") + "&response_type=code";
    auto elsewhere = anonymous.Get(foreign.c_str());
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->status, 400);
    EXPECT_FALSE(elsewhere->has_header("Set-Cookie"));

    // A grant without a session cookie lands on the form: a final URL without "=".
    httplib::Client form("127.0.0.1", server.port());
    auto grant = form.Post("/auth/login", "grant=", "application/x-www-form-urlencoded");
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->status, 200);
    EXPECT_FALSE(grant->has_header("Location"));
}

TEST_F(ServiceSignInTest, TokenEndpointStatuses) {
    std::string code = formSignIn("ann@example.com", kPassword, "246810");
    ASSERT_FALSE(code.empty());
    std::string redirect = ServiceClient::encode(redirectURI());

    httplib::Client wrongSecret("127.0.0.1", server.port());
    wrongSecret.set_basic_auth(RefServerFixture::kClientID, "not-the-secret");
    auto unauthenticated = wrongSecret.Post("/auth/token", "grant_type=authorization_code&code=" + code,
                                            "application/x-www-form-urlencoded");
    ASSERT_TRUE(unauthenticated);
    EXPECT_EQ(unauthenticated->status, 401);

    EXPECT_EQ(api().token("grant_type=authorization_code&redirect_uri=" +
                          ServiceClient::encode("http://127.0.0.1:1/oauth/") + "&code=" + code).status, 400)
        << "another redirect";
    code = formSignIn("ann@example.com", kPassword, "246810");
    Json tokens = exchangeCode(code);
    ASSERT_TRUE(tokens.contains("refresh_token"));

    struct Row {
        const char* name;
        std::string form;
        int status;
    };
    Json zoe = exchangeCode(formSignIn("zoe@example.com", "zoe"));
    std::vector<Row> rows = {
        {"unknown code", "grant_type=authorization_code&redirect_uri=" + redirect + "&code=nope", 400},
        {"unknown refresh token", "grant_type=refresh_token&refresh_token=invalid", 401},
        {"swap to another person's user", "grant_type=swap_token&access_token=" + zoe["access_token"].get<std::string>() +
                                              "&user_id=u3", 401},
        {"swap to an unknown user", "grant_type=swap_token&access_token=" + tokens["access_token"].get<std::string>() +
                                        "&user_id=invalid", 401},
        {"swap with an unknown token", "grant_type=swap_token&access_token=invalid&user_id=u3", 401},
        {"unknown grant", "grant_type=password&username=a&password=b", 400},
    };
    for (const auto& row : rows) EXPECT_EQ(api().token(row.form).status, row.status) << row.name;

    // Refresh rotates: the new pair works, the used refresh token is refused afterwards.
    std::string refresh = tokens["refresh_token"];
    Reply refreshed = api().token("grant_type=refresh_token&refresh_token=" + refresh);
    ASSERT_EQ(refreshed.status, 200);
    EXPECT_EQ(api().get("tenant/t2/settings", refreshed.json()["access_token"]).status, 200);
    EXPECT_EQ(api().token("grant_type=refresh_token&refresh_token=" + refresh).status, 401);

    // Expired access tokens cannot be swapped; the refresh token still renews them.
    server.control("POST", "expire-tokens", {{"tenant", "t2"}});
    EXPECT_EQ(swap(refreshed.json()["access_token"], "u3").status, 401);
    EXPECT_EQ(api().get("collections", refreshed.json()["access_token"]).body, "Unknown or expired token");
    EXPECT_EQ(api().token("grant_type=refresh_token&refresh_token=" + refreshed.json()["refresh_token"].get<std::string>())
                  .status, 200);
}

TEST_F(ServiceSignInTest, CodesExpire) {
    Json seed = this->seed();
    seed["code-lifetime-seconds"] = 0;
    server.reset(seed);
    std::string code = formSignIn("zoe@example.com", "zoe");
    ASSERT_FALSE(code.empty());
    EXPECT_TRUE(exchangeCode(code).is_null());
}

}  // namespace
}  // namespace quorvia::test
