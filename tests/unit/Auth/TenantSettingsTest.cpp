/*
 * Drives TenantSettings with posted notifications and a virtual clock. The fixture gives the
 * object callbacks that read the fixture's own fields, so a test can change the token, role or
 * user between two posts, and counts the requests that come out. The tests cover how often
 * settings are requested, how an answer is parsed and who may unarchive.
 */
#include "CoreLib/Base/Constants.h"
#include "CoreLib/DataProvider/Tenant/TenantSettings.h"
#include "Platform/NotificationCenter.h"
#include "support/VirtualMainQueue.h"

#include <gtest/gtest.h>

namespace quorvia::test {
namespace {

class TenantSettingsTest : public ::testing::Test {
protected:
    // The callbacks capture the fixture and read its fields when called, not when the object is
    // made. Requests are counted and never answered; a test posts the success notification itself.
    std::shared_ptr<TenantSettings> make(const std::string& tenantID)
    {
        TenantSettings::TenantAccess access;
        access.hasAccessToken = [this] { return hasToken; };
        access.userRole = [this] { return role; };
        access.userID = [this] { return user; };
        access.retrieveTenantSettings = [this] { ++requests; };
        return TenantSettings::create(tenantID, access, center);
    }

    // Declared first and so destroyed last: the virtual queue and its clock outlive the
    // notification center.
    ScopedVirtualMainQueue mainQueue;
    NotificationCenter center;
    bool hasToken = true;
    std::string role = "member";
    std::string user = "u1";
    int requests = 0;
};

TEST_F(TenantSettingsTest, SettingsAreFetchedAtMostOnceAMinuteAndOnlyWithAToken)
{
    auto settings = make("t1");
    center.post(kGetTenantsSuccessNotification);
    EXPECT_EQ(requests, 1);
    mainQueue->advance(30);
    center.post(kGetTenantsSuccessNotification);
    EXPECT_EQ(requests, 1);
    // 30 and 31 seconds make 61 since the first request, just past the minute.
    mainQueue->advance(31);
    center.post(kGetTenantsSuccessNotification);
    EXPECT_EQ(requests, 2);

    // Without a token the attempt still counts: the next one waits a minute.
    hasToken = false;
    mainQueue->advance(61);
    center.post(kGetTenantsSuccessNotification);
    EXPECT_EQ(requests, 2);
    hasToken = true;
    // The attempt without a token was at second 122 and this post comes at 152. The last real
    // request, at 61, is more than a minute old, so the refusal can only come from the failed
    // attempt.
    mainQueue->advance(30);
    center.post(kGetTenantsSuccessNotification);
    EXPECT_EQ(requests, 2);

    // By the next post 91 seconds have passed since the last attempt and a token is there, so only
    // the teardown can explain why no request follows.
    settings->tearDown();
    mainQueue->advance(61);
    center.post(kGetTenantsSuccessNotification);
    EXPECT_EQ(requests, 2);
}

TEST_F(TenantSettingsTest, SettingsAnswerIsReadIntoTwoSettings)
{
    // Archiving has no "value" object, so both of its lists stay absent rather than empty.
    // Unarchiving names roles only, so its users stay absent.
    const nlohmann::json answer = {{"archiving", {{"enabled", true}}},
                                   {"unarchiving", {{"enabled", true}, {"value", {{"roles", {"admin"}}}}}}};
    TenantSetting archiving = TenantSetting::extractSetting("archiving", answer);
    EXPECT_TRUE(archiving.enabled);
    EXPECT_FALSE(archiving.users.has_value());
    EXPECT_FALSE(archiving.roles.has_value());
    TenantSetting unarchiving = TenantSetting::extractSetting("unarchiving", answer);
    EXPECT_TRUE(unarchiving.enabled);
    EXPECT_EQ(unarchiving.roles, std::vector<std::string>{"admin"});
    EXPECT_FALSE(unarchiving.users.has_value());

    // An empty object and a JSON null must both parse without throwing and give a disabled setting
    // without lists.
    for (const auto& empty : {nlohmann::json::object(), nlohmann::json()}) {
        EXPECT_FALSE(TenantSetting::extractSetting("archiving", empty).enabled);
        EXPECT_FALSE(TenantSetting::extractSetting("unarchiving", empty).roles.has_value());
    }
}

TEST_F(TenantSettingsTest, UnarchivingPermissionByRoleOrUser)
{
    struct Row {
        bool enabled;
        std::optional<std::vector<std::string>> roles;
        std::optional<std::vector<std::string>> users;
        std::string role;
        std::string user;
        bool allowed;
    };
    // The setting must be enabled, and then one match is enough: in the third row role S is not
    // listed but user u1 is. Enabled with neither list allows nobody.
    const Row rows[] = {
        {true, std::vector<std::string>{"R"}, std::nullopt, "R", "u1", true},
        {true, std::vector<std::string>{"R"}, std::nullopt, "S", "u1", false},
        {true, std::vector<std::string>{"R"}, std::vector<std::string>{"u1"}, "S", "u1", true},
        {false, std::vector<std::string>{"R"}, std::vector<std::string>{"u1"}, "R", "u1", false},
        {true, std::nullopt, std::nullopt, "R", "u1", false},
        {true, std::vector<std::string>{"r"}, std::nullopt, "R", "u1", false},  // exact comparison
    };
    auto settings = make("t1");
    auto other = make("t2");
    for (const auto& row : rows) {
        role = row.role;
        user = row.user;
        // Users go before roles here, the reverse of their order in Row. Both have the same type,
        // so swapping them would still compile.
        settings->setUnarchiving({row.enabled, row.users, row.roles});
        // An answer for any tenant makes every tenant evaluate its own settings.
        center.post(kGetTenantSettingsSuccessNotification);
        EXPECT_EQ(settings->userHasUnarchivingSupport(), row.allowed) << row.role << " " << row.user;
        // The second tenant never gets an unarchiving setting. It must stay without support
        // although it shares the role, the user and the notification center.
        EXPECT_FALSE(other->userHasUnarchivingSupport());
    }
}

}  // namespace
}  // namespace quorvia::test
