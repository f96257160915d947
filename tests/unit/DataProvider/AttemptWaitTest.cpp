#include "CoreLib/Base/Constants.h"
#include "CoreLib/DataProvider/Root/AttemptWait.h"
#include "CoreLib/DataProvider/Root/DPAbstract.h"
#include "support/VirtualMainQueue.h"

#include <gtest/gtest.h>

#include <optional>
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

// The spacing of attempts the person waits for grows after the third failure; a Retry-After no
// shorter than it is the wait, asked for by the service.
TEST(AttemptWait, SpacingGrowsAfterTheThirdFailureAndTakesALongerRetryAfter)
{
    const struct {
        std::uint64_t failures;
        std::optional<std::string> retryAfter;
        double seconds;
        bool asked;
    } rows[] = {
        {1, std::nullopt, kUploadRetryDelay, false},
        {3, std::nullopt, kUploadRetryDelay, false},
        {5, std::nullopt, static_cast<double>(DPAbstract::retryTimeoutAfter(5)), false},
        {1, "1", kUploadRetryDelay, false},
        {1, "30", 30, true},
        {1, "soon", kUploadRetryDelay, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.failures << " " << row.retryAfter.value_or("-"));
        const auto [seconds, asked] = AttemptWait::spacingAfter(row.failures, row.retryAfter);
        EXPECT_EQ(seconds, row.seconds);
        EXPECT_EQ(asked, row.asked);
    }
    EXPECT_GT(AttemptWait::spacingAfter(5), kUploadRetryDelay);
}

}  // namespace
}  // namespace quorvia::test
