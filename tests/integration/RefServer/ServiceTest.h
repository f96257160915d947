/*
 * Base fixture that starts a service for each test and signs in to it through the same endpoints a
 * client would use. SetUp() starts the server from seed() and then builds the client on the port
 * it returns, so a derived fixture changes the data by overriding seed(). formSignIn() turns an
 * e-mail and password into a code, exchangeCode() turns the code into tokens, and token() combines
 * the two and keeps the result for later calls.
 */
#pragma once

#include <gtest/gtest.h>

#include "ServiceClient.h"
#include "support/RefServerFixture.h"

namespace quorvia::test {

// One running service per test, seeded with `seed()`; `token(tenant)` signs Ann in through
// the token endpoint's swap from a code grant, as the client does.
class ServiceTest : public ::testing::Test {
protected:
    virtual Json seed() { return RefServerFixture::standardSeed(); }

    void SetUp() override { client_ = std::make_unique<ServiceClient>(server.start(seed())); }

    // Valid only after SetUp(), which creates the client.
    ServiceClient& api() { return *client_; }

    std::string redirectURI() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "/oauth/"; }

    // The sign-in form, steps 1 to 4; returns the code from the final redirect, or "".
    std::string formSignIn(const std::string& email, const std::string& password, const std::string& secondFactor = {}) {
        httplib::Client auth("127.0.0.1", server.port());
        auth.set_basic_auth(RefServerFixture::kClientID, RefServerFixture::kClientSecret);
        std::string query = "/auth/login?client_id=" + ServiceClient::encode(RefServerFixture::kClientID) +
                            "&redirect_uri=" + ServiceClient::encode(redirectURI()) + "&response_type=code";
        auto page = auth.Get(query.c_str());
        // Without a session cookie the later steps can't be tied together, so the sign-in counts
        // as refused.
        if (!page || page->get_header_value("Set-Cookie").empty()) return {};
        httplib::Headers cookie = {{"Cookie", page->get_header_value("Set-Cookie")}};
        httplib::Client form("127.0.0.1", server.port());
        // Redirects are followed because the code is read from the final URL, which the library
        // reports in location.
        form.set_follow_location(true);
        std::string credentials = "email=" + ServiceClient::encode(email) + "&password=" + ServiceClient::encode(password) +
                                  "&response_type=code&redirect_uri=" + ServiceClient::encode(redirectURI()) +
                                  "&login=&client_id=" + ServiceClient::encode(RefServerFixture::kClientID);
        auto step2 = form.Post("/auth/login", cookie, credentials, "application/x-www-form-urlencoded");
        if (!step2) return {};
        // Only accounts with a second factor are shown this field. The reply to the code isn't
        // checked here, because a refusal shows up in the grant step as a final URL without a
        // code.
        if (step2->body.find("name=\"totp_value\"") != std::string::npos) {
            form.Post("/auth/login", cookie, "totp_value=" + secondFactor, "application/x-www-form-urlencoded");
        }
        auto grant = form.Post("/auth/login", cookie, "grant=", "application/x-www-form-urlencoded");
        if (!grant || grant->status != 200) return {};
        auto equals = grant->location.rfind('=');
        // The code is the last parameter, so a URL ending in "/oauth/?code=abc" gives "abc".
        return equals == std::string::npos ? std::string() : grant->location.substr(equals + 1);
    }

    Json exchangeCode(const std::string& code) {
        Reply reply = api().token("grant_type=authorization_code&redirect_uri=" + ServiceClient::encode(redirectURI()) +
                                  "&code=" + code);
        // A refused exchange gives a null value, which tests can check with is_null() or
        // contains().
        return reply.status == 200 ? reply.json() : Json();
    }

    // Ann's access token for `tenant` (the default tenant's from the code, others by swap).
    std::string token(const std::string& tenant = "t1") {
        // Tokens are kept for the whole test and not renewed, so after they expire this still
        // returns the old one.
        if (tokens_.count(tenant)) return tokens_[tenant];
        // The code grant yields a token for the account's default tenant, so filing it under t1
        // holds only for seeds where that is Ann's default. It is stored before any other token,
        // so the swap below can rely on it.
        if (tokens_.empty()) tokens_["t1"] = exchangeCode(formSignIn("ann@example.com", "secret"))["access_token"];
        if (tenant != "t1") {
            std::string user;
            const auto state = server.tenantState(tenant);
            // A swap names the user, not the tenant, and Ann has a different user id in each
            // tenant, so it is looked up by e-mail.
            for (const auto& candidate : state["users"]) {
                if (candidate["email"] == "ann@example.com") user = candidate["id"];
            }
            Reply swapped = api().token("grant_type=swap_token&access_token=" + tokens_["t1"] + "&user_id=" + user);
            tokens_[tenant] = swapped.json()["access_token"];
        }
        return tokens_[tenant];
    }

    RefServerFixture server;

private:
    std::unique_ptr<ServiceClient> client_;
    std::map<std::string, std::string> tokens_;
};

}  // namespace quorvia::test
