#include "integration/EndToEnd/EndToEndTest.h"

namespace quorvia::test {
namespace {

using BrowseTest = EndToEndTest;

// Signed in with the code of the sign-in form, the drive shows one folder per tenant.
TEST_F(BrowseTest, SignedInThroughTheFormTheDriveShowsTheDemoTenants)
{
    EXPECT_TRUE(waitUntil([&] { return namesIn(client.mountPath()) == std::set<std::string>{"Acme Corp", "Beta Studio"}; },
                          30, 0.1))
        << ::testing::PrintToString(namesIn(client.mountPath()));
}

}  // namespace
}  // namespace quorvia::test
