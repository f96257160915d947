#include "integration/EndToEnd/EndToEndTest.h"

#include <sys/xattr.h>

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

// The file a placeholder's preview is kept in, once it has arrived; asking starts its fetch, as a
// file manager's thumbnailer does.
bool previewArrived(const fs::path& placeholder)
{
    char path[4096];
    const auto length = ::getxattr(placeholder.c_str(), "user.previewPath", path, sizeof path);
    if (length <= 0)
        return false;
    std::error_code error;
    return fs::file_size(fs::path(std::string(path, static_cast<std::size_t>(length))), error) > 0 && !error;
}

// A placeholder's date is its document's: each preview fetch refreshes the entry and leaves the
// date alone (checked for every placeholder fetched before, whose refresh has long been made).
TEST_F(BrowseTest, APlaceholdersDateStaysTheDocumentsAcrossPreviewFetches)
{
    const auto engineering = tenantFolder("Acme Corp") / "Engineering";
    std::vector<fs::path> placeholders;
    ASSERT_TRUE(waitUntil(
        [&] {
            placeholders.clear();
            for (const auto& name : namesIn(engineering))
                if (name.ends_with(".quorvia") && placeholders.size() < 3)
                    placeholders.push_back(engineering / name);
            return placeholders.size() == 3;
        },
        kEventDeadlineSeconds, 0.2))
        << ::testing::PrintToString(namesIn(engineering));
    std::vector<fs::file_time_type> dates;
    for (const auto& placeholder : placeholders)
        dates.push_back(fs::last_write_time(placeholder));

    for (std::size_t fetched = 0; fetched < placeholders.size(); ++fetched) {
        ASSERT_TRUE(waitUntil([&] { return previewArrived(placeholders[fetched]); }, kEventDeadlineSeconds, 0.2))
            << placeholders[fetched] << "\n" << client.logTail(40);
        for (std::size_t earlier = 0; earlier <= fetched; ++earlier)
            EXPECT_EQ(fs::last_write_time(placeholders[earlier]), dates[earlier])
                << placeholders[earlier] << " after the preview of " << placeholders[fetched].filename();
    }
}

}  // namespace
}  // namespace quorvia::test
