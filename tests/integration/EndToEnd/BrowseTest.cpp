#include "integration/EndToEnd/EndToEndTest.h"

namespace quorvia::test {
namespace {

using BrowseTest = EndToEndTest;

// Signed in with the code of the sign-in form, the drive shows one folder per tenant.
TEST_F(BrowseTest, SignedInThroughTheFormTheDriveShowsTheDemoTenants)
{
    EXPECT_TRUE(waitUntil([&] { return namesIn(client.mountPath()) == std::set<std::string>{"Acme Corp", "Beta Studio"}; }, kEventDeadlineSeconds, 0.1))
        << ::testing::PrintToString(namesIn(client.mountPath()));
}

// In the cloud view a tenant folder shows the tenant's collections once the service was asked.
TEST_F(BrowseTest, TenantFoldersShowTheirCollections)
{
    struct Tenant {
        std::string name;
        std::set<std::string> collections;
    };
    for (const auto& tenant : {Tenant{"Acme Corp", {"Engineering", "Marketing", "My Documents"}},
                               Tenant{"Beta Studio", {"Projects", "Shared with me"}}})
        EXPECT_TRUE(waitUntil([&] { return namesIn(tenantFolder(tenant.name)) == tenant.collections; }, kEventDeadlineSeconds, 0.2))
            << tenant.name << ": " << ::testing::PrintToString(namesIn(tenantFolder(tenant.name)));
}

}  // namespace
}  // namespace quorvia::test
