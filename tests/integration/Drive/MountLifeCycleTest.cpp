/*
 * Unmounts a mounted mirror drive in several ways and checks what the application learns of it:
 * the termination and completion counters, the mount folder and the FUSE object. `logoutInProcess`
 * separates the two outcomes. Left clear, an unmount from outside counts as a termination; set
 * before `unmount()`, the end of the drive counts in `unmountsCompleted` instead. The results
 * arrive as events, so the tests wait for them with `runUntil`.
 */
#include "MirrorDriveFixture.h"

namespace quorvia::test {
namespace {

using DriveMountLifeCycle = MirrorDriveFixture;

TEST_F(DriveMountLifeCycle, UnmountFromOutsideRemovesTheFolderAndEndsTheApplication)
{
    auto result = shell("fusermount3 -u " + mountPath);
    ASSERT_EQ(result.status, 0) << result.output;
    ASSERT_TRUE(runUntil([&] { return terminations == 1; }, kEventDeadlineSeconds)) << "an unmount outside a logout quits";
    EXPECT_FALSE(vfs->mounted());
    EXPECT_FALSE(std::filesystem::exists(mountPath)) << "the empty mount folder is removed";
    EXPECT_EQ(unmountsCompleted, 0);
}

TEST_F(DriveMountLifeCycle, LogoutUnmountsABusyDriveAndItMountsAgain)
{
    // Spawning waits for the child's chdir into the drive: never from the main thread.
    pid_t busy = offMain([&] { return spawnProgram({"sh", "-c", "sleep 600 & wait"}, at("/Acme/Projects")); });
    ASSERT_GT(busy, 0);
    logoutInProcess = true;
    vfs->unmount();
    ASSERT_TRUE(runUntil([&] { return unmountsCompleted == 1; }, kEventDeadlineSeconds)) << "the forced unmount ends even a busy drive";
    EXPECT_EQ(terminations, 0);
    EXPECT_FALSE(vfs->fuse());
    // Stopped only after the drive is gone: the group's working directory inside the mount is what
    // kept the drive busy during the unmount.
    stopGroup(busy);

    mountAndWait();
    EXPECT_EQ(shell("cat " + at("/Acme/Projects/Specs/a.txt")).output, "hello");
}

TEST_F(DriveMountLifeCycle, OtherSubsystemsReachTheDriveThroughTheServiceInterface)
{
    std::shared_ptr<VFSService> service = vfs;
    EXPECT_TRUE(service->queue()) << "\"VFS-Queue\" exists once mounted";
    EXPECT_TRUE(offMain([&] { return service->invalidatePath("/Acme/Projects"); }));
    EXPECT_EQ(statError("/Acme/Projects"), 0);

    logoutInProcess = true;
    vfs->unmount();
    // Waits for the FUSE object as well as the counter, so that the call below meets a drive that
    // is completely gone.
    ASSERT_TRUE(runUntil([&] { return unmountsCompleted == 1 && !vfs->fuse(); }, kEventDeadlineSeconds));
    EXPECT_FALSE(service->invalidatePath("/")) << "nothing mounted takes no invalidation";
}

TEST_F(DriveMountLifeCycle, AnUnmountWithoutADriveStillCompletes)
{
    logoutInProcess = true;
    vfs->unmount();
    ASSERT_TRUE(runUntil([&] { return unmountsCompleted == 1 && !vfs->fuse(); }, kEventDeadlineSeconds));
    // A logout waiting for the completion goes on although nothing is mounted any more.
    vfs->unmount();
    EXPECT_TRUE(runUntil([&] { return unmountsCompleted == 2; }, kEventDeadlineSeconds));
}

}  // namespace
}  // namespace quorvia::test
