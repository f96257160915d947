#include "integration/Timeline/KeptConflictFixture.h"

namespace quorvia::test {
namespace {

// Dana's only tenant stops accepting her (blocked, expired, two-factor sign-in enforced) while
// a save of "kept.txt" and a file she made wait to go up: the client signs out and removes its
// data folder, but both byte strings are first set aside in a private folder beside the drive,
// which the log names.
enum class Lockout { AccessBlocked, TenantExpired, TwoFactorEnforced };

class ForcedSignOutKeepsUnsentTest : public KeptConflictFixture, public ::testing::WithParamInterface<Lockout> {
protected:
    static constexpr const char* kNewFile = "Dana's new file";

    nlohmann::json seed() override
    {
        auto seed = KeptConflictFixture::seed();
        // Acme is the last tenant whose sign-in is valid.
        auto& tenants = seed["tenants"];
        for (auto it = tenants.begin(); it != tenants.end();) {
            if ((*it)["id"] == kTenant)
                ++it;
            else
                it = tenants.erase(it);
        }
        return seed;
    }

    fs::path keptFiles() { return client.home().home() / "Quorvia Kept Files"; }
    std::set<std::string> keptContents()
    {
        std::set<std::string> found;
        std::error_code error;
        for (fs::recursive_directory_iterator it(keptFiles(), error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file())
                found.insert(contentOf(it->path()));
        return found;
    }
    bool tried(std::uint64_t since, const std::string& path)
    {
        for (const auto& entry : client.server().journal(since))
            if (entry.value("method", "") == "POST" && entry.value("path", "") == path && entry.value("status", 0) == 503)
                return true;
        return false;
    }
    void lockOut()
    {
        switch (GetParam()) {
        case Lockout::AccessBlocked:
            client.server().control("POST", "user", {{"tenant", kTenant}, {"user", kDana}, {"blocked", true}});
            break;
        case Lockout::TenantExpired:
            client.server().control("POST", "tenant", {{"tenant", kTenant}, {"expired", true}});
            break;
        case Lockout::TwoFactorEnforced:
            client.server().control("POST", "user", {{"tenant", kTenant}, {"user", kDana}, {"mfa-pending", true}});
            client.server().control("POST", "tenant", {{"tenant", kTenant}, {"mfa-enforced", true}});
            break;
        }
    }
};

TEST_P(ForcedSignOutKeepsUnsentTest, UnsentBytesAreSetAsideBeforeTheDataFolderGoes)
{
    keepOffline();
    const auto since = journalEnd();
    client.server().addFault({{"method", "POST"}, {"path", "/api/document/dk"}, {"status", 503}, {"times", 0}});
    client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"body-contains", "\"action\""},
                              {"delay-ms", 1}, {"times", 0}});
    client.server().addFault({{"method", "POST"}, {"path", "/api/documents"}, {"status", 503}, {"times", 0}});
    writeContent(kept(), kLocal);
    writeContent(kept().parent_path() / "new.txt", kNewFile);
    ASSERT_TRUE(waitUntil([&] { return tried(since, "/api/document/dk") && tried(since, "/api/documents"); }, 60, 0.1))
        << client.logTail(80);

    lockOut();
    // The data folder goes: its tenant store with it.
    ASSERT_TRUE(waitUntil([&] { return !fs::exists(client.home().appData() / kTenant); }, kEventDeadlineSeconds, 0.2))
        << client.logTail(150);
    EXPECT_EQ(keptContents(), (std::set<std::string>{kLocal, kNewFile})) << client.logTail(150);
    std::error_code error;
    for (fs::recursive_directory_iterator it(keptFiles(), error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory()) {
            EXPECT_EQ(it->status().permissions() & fs::perms::all, fs::perms::owner_all) << it->path();
        }
    }
    // Said in the log that outlives the data folder.
    EXPECT_TRUE(waitUntil(
        [&] { return client.logTail(std::size_t(-1)).find("was kept in " + keptFiles().string()) != std::string::npos; }, kEventDeadlineSeconds, 0.2))
        << client.logTail(80);
}

std::string lockoutName(const ::testing::TestParamInfo<Lockout>& info)
{
    static const char* names[] = {"AccessBlocked", "TenantExpired", "TwoFactorEnforced"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Lockouts, ForcedSignOutKeepsUnsentTest,
                         ::testing::Values(Lockout::AccessBlocked, Lockout::TenantExpired, Lockout::TwoFactorEnforced),
                         lockoutName);

}  // namespace
}  // namespace quorvia::test
