/*
 * Checks two static functions of LoginController against tables of inputs and expected results.
 * One percent-encodes a form value, the other takes the authorization code out of the address
 * where a login ended. No controller object or server is involved, and a failing row prints its
 * input.
 */
#include "CoreLib/Login/LoginController.h"

#include <gtest/gtest.h>

namespace quorvia {
namespace {

TEST(LoginFormTest, FormEncodingKeepsEveryCharacterRecoverable)
{
    struct Row {
        const char* input;
        const char* encoded;
    };
    const Row rows[] = {
        {"plain-Text_1.~", "plain-Text_1.~"},
        {"a b&c=d+e%f#g", "a%20b%26c%3Dd%2Be%25f%23g"},
        {"!*'();:@$,/?[]\"", "%21%2A%27%28%29%3B%3A%40%24%2C%2F%3F%5B%5D%22"},
        // Outside ASCII: the UTF-8 bytes, not an approximation.
        {"pä€", "p%C3%A4%E2%82%AC"},
        {"tab\there\n", "tab%09here%0A"},
        {"", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(LoginController::formEncoded(row.input), row.encoded) << row.input;
    }
}

TEST(LoginFormTest, CodeIsTheCodeParameterOfAnAddressUnderTheRedirect)
{
    const std::string redirect = "http://127.0.0.1:8080/oauth/";
    struct Row {
        std::string finalURL;
        std::string code;
    };
    // The code comes back percent-decoded: a%2Bb%3D gives a+b=. A missing code and an empty one
    // both give an empty string, so a caller cannot tell them apart.
    const Row rows[] = {
        {redirect + "?code=abc123", "abc123"},
        {redirect + "?code=abc123&state=xyz", "abc123"},  // not the value of the last parameter
        {redirect + "?state=x&code=a%2Bb%3D", "a+b="},
        {redirect + "?code=abc#frag", "abc"},
        {redirect + "?code=", ""},
        {redirect + "?error=access_denied", ""},
        {redirect, ""},
        {"http://127.0.0.1:8080/auth/login?code=abc", ""},  // the form again, not the redirect
        {"http://evil.example/oauth/?code=abc", ""},
        {"http://127.0.0.1:8080/oauth/x?code=abc", ""},
        {"", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(LoginController::authorizationCode(row.finalURL, redirect), row.code) << row.finalURL;
    }
    // Any address starts with an empty string, so a plain prefix comparison would accept this one.
    // With no redirect to compare with, the answer must still be no code.
    EXPECT_EQ(LoginController::authorizationCode(redirect + "?code=abc", ""), "");
}

}  // namespace
}  // namespace quorvia
