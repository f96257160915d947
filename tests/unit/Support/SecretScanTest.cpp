/*
 * Checks a log scanner against a table of lines, and the reader that supplies it with secret
 * values to look for. Each test has its own temporary folder; scan() writes one line into logs/old
 * and scans from logs, so a finding also shows that subfolders are walked. A line is reported for
 * holding a value handed in or for having the shape of a credential.
 */
#include "support/SecretScan.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvia::test {
namespace {

namespace fs = std::filesystem;

class SecretScanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X's in place, so the name must be a writable array, not a string
        // literal.
        char pattern[] = "/tmp/quorvia-scan-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        fs::create_directories(root / "logs" / "old");
    }
    void TearDown() override { fs::remove_all(root); }

    std::vector<SecretFinding> scan(const std::string& line, const std::vector<Secret>& secrets = {})
    {
        std::ofstream(root / "logs" / "old" / "quorvia.1.log", std::ios::trunc) << "first line\n" << line << "\n";
        return scanForSecrets({root / "logs"}, secrets);
    }

    fs::path root;
};

TEST_F(SecretScanTest, FindsGivenValuesAndCredentialShapesButNotRedactedOnes)
{
    struct Case {
        std::string line;
        std::string kind;  // empty: nothing to find
    };
    // The near misses matter as much as the hits: code=123456abc counts as a code field, while
    // "error code: 401" and Code=-20002 do not.
    const std::vector<Case> cases = {
        {"2026-01-01 | I | DP | signed in with s3cret-Value-123", "password"},
        {"GET /api/tenants Authorization: Bearer abcdef0123456789", "bearer authorisation"},
        {R"(answer {"access_token":"0123456789abcdef","token_type":"bearer"})", "token field"},
        {"refresh_token=9f8e7d6c5b4a", "token field"},
        {"POST /auth/login body email=a%40b.c&password=hunter22", "password field"},
        {"redirected to http://127.0.0.1:1/oauth/?code=AbCdEf123456", "code field"},
        {"Set-Cookie: qvsid=0123456789abcdef; HttpOnly", "cookie header"},
        {"Authorization: Bearer <redacted>", ""},
        {R"({"access_token":"<redacted>"})", ""},
        {"redirected to http://127.0.0.1:1/oauth/?code=<redacted>", ""},
        {"error code: 401 while refreshing the token", ""},
        {R"(upload failed: Error Domain=QuorviaErrorDomain Code=-20002 "the document")", ""},
        {"redirected to http://127.0.0.1:1/oauth/?code=123456abc", "code field"},
        {"Signed in to 2 tenants as demo@example.com", ""},
        {"Started data-provider: <DPRefreshToken: 5e1c2a7b-0d9f-4c1e-8a3b-2f6d7e8a9b0c>", ""},
    };
    for (const auto& each : cases) {
        auto findings = scan(each.line, {{"password", "s3cret-Value-123"}});
        if (each.kind.empty()) {
            EXPECT_TRUE(findings.empty()) << each.line << "\n" << describe(findings);
            continue;
        }
        ASSERT_EQ(findings.size(), 1u) << each.line << "\n" << describe(findings);
        EXPECT_EQ(findings[0].kind, each.kind) << each.line;
        EXPECT_EQ(findings[0].line, 2u);
        EXPECT_EQ(describe(findings).find("s3cret"), std::string::npos) << "the secret itself is never repeated";
    }
}

TEST_F(SecretScanTest, StoredSecretsAreTheLongValuesOfTheSecretsFile)
{
    // The 16-character value comes back and the 3-character one is left out.
    std::ofstream(root / "secrets.json") << R"({"token.ref-1":"0123456789abcdef","flag.ref-2":"yes"})";
    auto secrets = storedSecrets(root);
    ASSERT_EQ(secrets.size(), 1u);
    EXPECT_EQ(secrets[0].value, "0123456789abcdef");
    EXPECT_TRUE(storedSecrets(root / "missing").empty());
}

}  // namespace
}  // namespace quorvia::test
