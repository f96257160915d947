#include "CoreLib/DataProvider/Root/AttemptWait.h"
#include "support/VirtualMainQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvia::test {
namespace {

// The network coming back ends every wait between two attempts at once, except one the service
// asked for itself while that still runs; each wait ends once.
TEST(AttemptWait, TheNetworkComingBackEndsEveryWaitButOneTheServiceAskedFor)
{
    ScopedVirtualMainQueue main;
    std::vector<std::string> ran;
    AttemptWait::after(300, false, [&] { ran.push_back("network"); });
    AttemptWait::after(60, true, [&] { ran.push_back("asked"); });
    main->advance(1);
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(AttemptWait::waiting(), 2u);

    AttemptWait::networkCameBack();
    main->advance(0.1);
    EXPECT_EQ(ran, std::vector<std::string>{"network"});
    main->advance(60);
    EXPECT_EQ(ran, (std::vector<std::string>{"network", "asked"}));
    main->advance(300);
    EXPECT_EQ(ran.size(), 2u) << "the timer of a wait ended early runs nothing";
    EXPECT_EQ(AttemptWait::waiting(), 0u);

    // The network's return does not shorten what the service asked for.
    AttemptWait::after(5, true, [&] { ran.push_back("asked again"); });
    main->advance(4);
    AttemptWait::networkCameBack();
    main->advance(0.1);
    EXPECT_EQ(ran.size(), 2u);
    main->advance(1);
    EXPECT_EQ(ran.back(), "asked again");
}

}  // namespace
}  // namespace quorvia::test
