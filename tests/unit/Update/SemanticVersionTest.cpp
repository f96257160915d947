#include "CoreLib/Base/SemanticVersion.h"

#include <gtest/gtest.h>

namespace quorvia {
namespace {

struct Precedence {
    const char* left;
    const char* right;
    int expected;  // sign of left <=> right
};

TEST(SemanticVersionTest, OrdersLenientlyReadVersionsByPrecedence)
{
    const Precedence cases[] = {
        {"1.4.0", "1.3.9", 1},             // newer published version
        {"1.4.0-beta", "1.4.0", -1},       // a label ranks below none
        {"1.4.0", "1.4.0-beta", 1},
        {"v1.4", "1.4.0", 0},              // leading letter, missing patch
        {"=1.4.0", "1.4.0", 0},
        {"v=2", "2.0.0", 0},               // "v" then "=", missing minor and patch
        {" 1. 4 .0 ", "1.4.0", 0},         // spaces are dropped
        {"1.4.0-beta", "1.4.0-alpha", 1},  // labels compare as plain strings
        {"1.4.0-beta.10", "1.4.0-beta.9", -1},
        {"1.4.0+build.7", "1.4.0+build.1", 0},  // build metadata is ignored
        {"1.10.0", "1.9.0", 1},            // numbers, not text
    };
    for (const auto& each : cases) {
        auto left = SemanticVersion::parse(each.left);
        auto right = SemanticVersion::parse(each.right);
        ASSERT_TRUE(left && right) << each.left << " / " << each.right;
        auto order = *left <=> *right;
        int sign = order < 0 ? -1 : order > 0 ? 1 : 0;
        EXPECT_EQ(sign, each.expected) << each.left << " <=> " << each.right;
    }
}

TEST(SemanticVersionTest, RefusesVersionsWhoseComponentsAreNotNumbers)
{
    for (const char* text : {"", "v", "abc", "1.x.0", "1..0", "1.2.", "-1.0.0", "1.2.3.4", "1.2.3beta", "x1.2.3"})
        EXPECT_FALSE(SemanticVersion::parse(text)) << text;
    EXPECT_EQ(SemanticVersion::parse("v1.4")->description(), "1.4.0");
    EXPECT_EQ(SemanticVersion::parse("2.0.1-rc.1+abc")->description(), "2.0.1-rc.1+abc");
}

}  // namespace
}  // namespace quorvia
