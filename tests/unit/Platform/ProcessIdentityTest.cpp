/*
 * Checks that a kernel thread id leads to its owning process and executable name, and that an
 * ended thread's id, or zero, finds nothing.
 */
#include "Platform/ProcessIdentity.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

using namespace quorvia;

TEST(ProcessIdentity, AnyThreadMapsToItsProcessAndExecutable)
{
    pid_t threadID = 0;
    std::thread worker([&] { threadID = static_cast<pid_t>(syscall(SYS_gettid)); });
    worker.join();
    // The thread has ended: its id no longer names anything.
    EXPECT_FALSE(ProcessIdentityCache::threadGroupOfThread(threadID));

    ProcessIdentityCache cache;
    std::optional<ProcessIdentity> identity;
    // The thread looks itself up, so its id is still live during the call.
    std::thread caller([&] { identity = cache.identityOfThread(static_cast<pid_t>(syscall(SYS_gettid))); });
    caller.join();
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->pid, getpid());
    EXPECT_EQ(identity->executableName, "unit_Platform");
    EXPECT_FALSE(cache.identityOfThread(0));
}
