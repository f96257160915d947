#include "CoreLib/Login/LoginController.h"
#include "Platform/Http/HttpSession.h"
#include "support/RefServerFixture.h"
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
    static constexpr const char* kPassword = "pä ss&=+%#wörd!*'();:@$,/?[]\"";

    void SetUp() override
    {
        Json seed = RefServerFixture::standardSeed();
        seed["accounts"] = {{{"email", "ann@example.com"}, {"password", "secret"}, {"default-tenant", "t1"}},
                            {{"email", "zoé+x@example.com"}, {"password", kPassword}, {"second-factor", "246810"},
                             {"default-tenant", "t2"}}};
        seed["tenants"][0]["users"] = {{{"id", "u1"}, {"account", "ann@example.com"}}};
        seed["tenants"][1]["users"] = {{{"id", "u2"}, {"account", "zoé+x@example.com"}}};
        server.start(seed);
        endpoints.loginURL = server.authURL() + "/login";
        endpoints.redirectURI = "http://127.0.0.1:" + std::to_string(server.port()) + "/oauth/";
        endpoints.clientID = RefServerFixture::kClientID;
    }

    std::shared_ptr<HttpSession> authClient(const std::string& authURL)
    {
        auto session = HttpSession::create(authURL);
        session->requestSerializer()->setValue(
            "Basic " + base64(std::string(RefServerFixture::kClientID) + ":" + RefServerFixture::kClientSecret),
            "Authorization");
        return session;
    }

    static std::string base64(const std::string& bytes)
    {
        static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        int value = 0, bits = -6;
        for (unsigned char c : bytes) {
            value = (value << 8) + c;
            bits += 8;
            while (bits >= 0) {
                out += kAlphabet[(value >> bits) & 0x3F];
                bits -= 6;
            }
        }
        if (bits > -6)
            out += kAlphabet[((value << 8) >> (bits + 8)) & 0x3F];
        while (out.size() % 4)
            out += '=';
        return out;
    }

    std::optional<std::string> cookie(const std::string& authURL)
    {
        std::optional<std::optional<std::string>> received;
        LoginController::performSSLPinningAndGetCookie(authClient(authURL), endpoints, [&](auto value) {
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
        return std::async(std::launch::async, step).get();
    }

    // The token endpoint's answer to the code grant: 200 only for a live, unused code.
    long exchange(const std::string& code)
    {
        auto status = std::make_shared<std::promise<long>>();
        auto statusOf = [](const HttpTaskPtr& task) {
            auto response = task ? task->response() : std::nullopt;
            return response ? response->statusCode : 0L;
        };
        authClient(server.authURL())
            ->POST("token", {{"grant_type", "authorization_code"}, {"redirect_uri", endpoints.redirectURI}, {"code", code}},
                   [=](const HttpTaskPtr& task, const Json&) { status->set_value(statusOf(task)); },
                   [=](const HttpTaskPtr& task, const Error&) { status->set_value(statusOf(task)); });
        return status->get_future().get();
    }

    ScopedVirtualMainQueue mainLoop;
    RefServerFixture server;
    LoginEndpoints endpoints;
};

TEST_F(LoginControllerTest, PasswordSignInEndsWithACodeTheTokenEndpointAccepts)
{
    auto value = cookie(server.authURL());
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
    for (const auto& entry : journal.is_array() ? journal : journal["entries"]) {
        if (entry.value("path", "") == "/auth/login" && entry.value("method", "") == "POST" && entry.contains("form") &&
            entry["form"] == Json({"client_id", "email", "login", "password", "redirect_uri", "response_type"}))
            credentialsPosted = true;
    }
    EXPECT_TRUE(credentialsPosted) << journal.dump();
}

TEST_F(LoginControllerTest, SecondFactorWithRightCodeAfterANonASCIIPasswordWithFormCharacters)
{
    auto value = cookie(server.authURL());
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

TEST_F(LoginControllerTest, WrongSecondFactorOrWrongPasswordGivesInvalidCredentials)
{
    auto value = cookie(server.authURL());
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
    EXPECT_FALSE(wrongPassword.wantsTwoFactorAuth);
}

TEST_F(LoginControllerTest, UnreachableAuthenticationHostGivesNoCookieAndInvalidCredentials)
{
    const std::string authURL = server.authURL();
    auto live = cookie(authURL);
    ASSERT_TRUE(live.has_value());
    server.stop();

    EXPECT_FALSE(cookie(authURL).has_value());
    LoginResponse response = offMain([&] {
        return LoginController::loginWith(endpoints, "ann%40example.com", "secret", *live);
    });
    EXPECT_TRUE(response.invalidCredentials);
}

}  // namespace
}  // namespace quorvia::test
