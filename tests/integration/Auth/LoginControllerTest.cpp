/*
 * Drives LoginController against a running reference service, from the cookie request to the
 * exchange of the resulting code for a token. SetUp seeds two accounts, one with a second factor,
 * and points the configuration at the service's port. Each test first gets a cookie through the
 * main loop, then passes it to the blocking sign-in steps on another thread. A returned code is
 * proved good by exchange().
 */
#include "CoreLib/Base/Configuration.h"
#include "CoreLib/DataProvider/AuthManager/AuthClient.h"
#include "CoreLib/DataProvider/Root/QVHTTPSessionManager.h"
#include "CoreLib/Login/LoginController.h"
#include "Platform/Http/HttpSession.h"
#include "support/RefServerFixture.h"
#include "support/TestRegistry.h"
#include "support/VirtualMainQueue.h"

#include <gtest/gtest.h>

#include <future>

namespace quorvia::test {
namespace {

using Json = nlohmann::json;

// The sign-in form of the reference service driven as the sign-in view drives it: step 1 on
// the authentication session, the blocking steps on a background thread.
class LoginControllerTest : public ::testing::Test {
protected:
    // Mixes non-ASCII letters, a space and characters with a meaning in a form body, such as & = +
    // and %. Sent unencoded, the & would end the field early and the + would be read as a space.
    static constexpr const char* kPassword = "pä ss&=+%#wörd!*'();:@$,/?[]\"";

    void SetUp() override
    {
        // Ann belongs to t1 and signs in with a password alone; zoé+x belongs to t2 and also needs
        // the code 246810. The + in that address has to survive form encoding too.
        Json seed = RefServerFixture::standardSeed();
        seed["accounts"] = {{{"email", "ann@example.com"}, {"password", "secret"}, {"default-tenant", "t1"}},
                            {{"email", "zoé+x@example.com"}, {"password", kPassword}, {"second-factor", "246810"},
                             {"default-tenant", "t2"}}};
        seed["tenants"][0]["users"] = {{{"id", "u1"}, {"account", "ann@example.com"}}};
        seed["tenants"][1]["users"] = {{{"id", "u2"}, {"account", "zoé+x@example.com"}}};
        // The port is known only once the service has started, so the configuration, the endpoints
        // and the client are built after it, in that order.
        const std::string port = std::to_string(server.start(seed));
        configuration.setConfigValues(loopbackService(port, true));
        endpoints = LoginEndpoints::fromConfiguration(configuration);
        authClient = makeAuthClient(configuration);
    }

    std::optional<std::string> cookie()
    {
        // The outer optional tells whether the callback ran, the inner one what it delivered. With
        // the host down the callback delivers an empty value: has_value() is then true, the wait
        // ends, and the result is nullopt. A callback that never comes also returns nullopt, but
        // fails the check after 30 s.
        std::optional<std::optional<std::string>> received;
        LoginController::performSSLPinningAndGetCookie(authClient, endpoints, [&](auto value) {
            EXPECT_TRUE(isMainThread());
            received = value;
        });
        EXPECT_TRUE(mainLoop->runUntil([&] { return received.has_value(); }, 30));
        return received.value_or(std::nullopt);
    }

    // The blocking steps run off the main thread, as the view runs them.
    template <class F>
    LoginResponse offMain(F step)
    {
        // get() blocks the calling thread until the step ends, and the main loop does not run
        // meanwhile, so a step that waited for the main queue would hang.
        return std::async(std::launch::async, step).get();
    }

    // The token endpoint's answer to the code grant: 200 only for a live, unused code.
    long exchange(const std::string& code)
    {
        // Shared because both callbacks hold a copy, whichever of them runs. Just one may set the
        // value, since a second set_value throws. The wait does not run the main loop, so it
        // relies on callbacks that do not need the main queue.
        auto status = std::make_shared<std::promise<long>>();
        auto statusOf = [](const HttpTaskPtr& task) {
            auto response = task ? task->response() : std::nullopt;
            return response ? response->statusCode : 0L;
        };
        authClient->POST("token", {{"grant_type", "authorization_code"}, {"redirect_uri", endpoints.redirectURI}, {"code", code}},
                   [=](const HttpTaskPtr& task, const Json&) { status->set_value(statusOf(task)); },
                   [=](const HttpTaskPtr& task, const Error&) { status->set_value(statusOf(task)); });
        return status->get_future().get();
    }

    // Declared first and so destroyed last, after the service and the client.
    ScopedVirtualMainQueue mainLoop;
    RefServerFixture server;
    Configuration configuration;
    LoginEndpoints endpoints;
    std::shared_ptr<QVHTTPSessionManager> authClient;
};

TEST_F(LoginControllerTest, PasswordSignInEndsWithACodeTheTokenEndpointAccepts)
{
    auto value = cookie();
    ASSERT_TRUE(value.has_value());
    EXPECT_NE(value->find("qvsid="), std::string::npos);

    LoginResponse response = offMain([&] {
        return LoginController::loginWith(endpoints, LoginController::formEncoded("ann@example.com"),
                                          LoginController::formEncoded("secret"), *value);
    });
    EXPECT_FALSE(response.wantsTwoFactorAuth);
    EXPECT_FALSE(response.invalidCredentials);
    ASSERT_FALSE(response.authCode.empty());
    EXPECT_EQ(exchange(response.authCode), 200);

    // The credentials post carried every field the form expects.
    bool credentialsPosted = false;
    const Json journal = server.journal();
    // The journal is accepted either as a bare array or as an object holding it under "entries".
    for (const auto& entry : journal.is_array() ? journal : journal["entries"]) {
        // The form is compared as a whole array of field names, so a missing, extra or differently
        // ordered name does not match. The values are not looked at.
        if (entry.value("path", "") == "/auth/login" && entry.value("method", "") == "POST" && entry.contains("form") &&
            entry["form"] == Json({"client_id", "email", "login", "password", "redirect_uri", "response_type"}))
            credentialsPosted = true;
    }
    EXPECT_TRUE(credentialsPosted) << journal.dump();
}

// The password step must ask for the second factor and give no code yet. The second step carries
// neither email nor password, so the cookie is all that links it to the first.
TEST_F(LoginControllerTest, SecondFactorWithRightCodeAfterANonASCIIPasswordWithFormCharacters)
{
    auto value = cookie();
    ASSERT_TRUE(value.has_value());
    LoginResponse first = offMain([&] {
        return LoginController::loginWith(endpoints, LoginController::formEncoded("zoé+x@example.com"),
                                          LoginController::formEncoded(kPassword), *value);
    });
    ASSERT_TRUE(first.wantsTwoFactorAuth);
    EXPECT_TRUE(first.authCode.empty());

    LoginResponse second = offMain([&] { return LoginController::loginWithTwoFactorCode(endpoints, "246810", *value); });
    ASSERT_FALSE(second.authCode.empty());
    EXPECT_EQ(exchange(second.authCode), 200);
}

// The right password comes first, so the refusal of 111111 is down to the code alone.
TEST_F(LoginControllerTest, WrongSecondFactorOrWrongPasswordGivesInvalidCredentials)
{
    auto value = cookie();
    ASSERT_TRUE(value.has_value());
    LoginResponse first = offMain([&] {
        return LoginController::loginWith(endpoints, LoginController::formEncoded("zoé+x@example.com"),
                                          LoginController::formEncoded(kPassword), *value);
    });
    ASSERT_TRUE(first.wantsTwoFactorAuth);
    LoginResponse wrongCode =
        offMain([&] { return LoginController::loginWithTwoFactorCode(endpoints, "111111", *value); });
    EXPECT_TRUE(wrongCode.invalidCredentials);
    EXPECT_TRUE(wrongCode.authCode.empty());

    // The password without its non-ASCII letters (what a lossy conversion would send) is wrong.
    LoginResponse wrongPassword = offMain([&] {
        return LoginController::loginWith(endpoints, LoginController::formEncoded("zoé+x@example.com"),
                                          LoginController::formEncoded("p ss&=+%#wrd!*'();:@$,/?[]\""), *value);
    });
    EXPECT_TRUE(wrongPassword.invalidCredentials);
    // A wrong password must stop at the first step and not reveal that the account has a second
    // factor.
    EXPECT_FALSE(wrongPassword.wantsTwoFactorAuth);
}

// The cookie is fetched while the service still runs, so the later sign-in fails for want of a
// connection and not of a cookie.
TEST_F(LoginControllerTest, UnreachableAuthenticationHostGivesNoCookieAndInvalidCredentials)
{
    auto live = cookie();
    ASSERT_TRUE(live.has_value());
    server.stop();

    EXPECT_FALSE(cookie().has_value());
    LoginResponse response = offMain([&] {
        // The address is passed already encoded, %40 being the @.
        return LoginController::loginWith(endpoints, "ann%40example.com", "secret", *live);
    });
    // A lost connection sets the same flag as a wrong password, so a caller cannot tell the two
    // apart by it.
    EXPECT_TRUE(response.invalidCredentials);
}

}  // namespace
}  // namespace quorvia::test
