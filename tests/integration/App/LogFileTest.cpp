#include "support/SignedInClient.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <unistd.h>

namespace quorvia::test {
namespace {

// A warning is in the log file as soon as the call that logged it has returned: a kill -9 right
// after it loses nothing of it.
TEST(LogFileTest, AWarningSurvivesAKillRightAfterIt)
{
    SignedInClient client;
    client.startService();
    client.launch();
    ASSERT_TRUE(client.waitForMount());
    const auto tenant = client.drive("Acme Corp");
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(tenant); }, kEventDeadlineSeconds, 0.05)) << client.logTail();

    // The refusal is logged on the drive's thread before the call returns to this process.
    const auto link = client.drive("Acme Corp/link");
    ASSERT_NE(::symlink("elsewhere", link.c_str()), 0);
    EXPECT_EQ(errno, EPERM) << std::strerror(errno);
    client.kill();

    const std::string log = readTextFile(client.home().logsDirectory() / "quorvia.log");
    EXPECT_NE(log.find("| W | VFS | Refused to make the symbolic link "), std::string::npos) << client.logTail();
    EXPECT_NE(log.find(": the drive holds no links"), std::string::npos);
}

}  // namespace
}  // namespace quorvia::test
